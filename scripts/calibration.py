#!/usr/bin/env python3
"""Object score calibration for the recommended mode.

Reads the object records written by scripts/bench-calibrate.sh (one line per
reported object: split, case, seed offset, scene, whether its pose is right,
its evidence) and prints, for the train and the held-out split apart:

- the precision and recall that each object-score threshold gives;
- with --fit, a logistic model of P(correct) over the evidence, fitted on the
  train split only, and the same table for the score it gives.

Standard library only (no numpy): the data are a few hundred objects.
"""
import math
import sys
from collections import defaultdict


def read(paths):
    objects, targets = [], {}
    for path in paths:
        for line in open(path):
            f = line.split()
            if len(f) < 4:
                continue
            split, case, offset = f[0], f[1], f[2]
            if f[3] == "TARGETS":
                targets[(split, case, offset)] = int(f[4])
                continue
            objects.append({
                "split": split, "case": case, "offset": offset,
                "ok": f[4] == "1", "score": float(f[5]), "own": int(f[6]), "reporting": int(f[7]),
                "nviews": int(f[8]), "shared": f[9] == "1", "s_fit": float(f[10]), "s_evid": float(f[11]),
                "s_con": float(f[12]), "v_fit": float(f[13]), "v_evid": float(f[14]),
                "s_normals": float(f[15]), "v_normals": float(f[16]),
            })
    return objects, targets


FEATURES = ["bias", "evidence", "normal_agreement", "log_found_by", "found_share", "single_view"]


def features(o):
    """What the model weighs (the fields of ObjectScoreModel, in order): the
    share of the object's facing surface the scene explains, the share of
    those points whose normals agree with the scene's, how many views' own
    matches found it (and what share of the views), one view or several."""
    own_share = o["own"] / max(o["nviews"], 1)
    return [1.0, o["s_evid"], o["s_normals"], math.log(o["own"]), own_share, 1.0 if o["nviews"] == 1 else 0.0]


def fit_logistic(rows, labels, l2=1e-2, steps=20000, rate=0.5):
    w = [0.0] * len(rows[0])
    n = len(rows)
    for _ in range(steps):
        g = [l2 * wi for wi in w]
        g[0] = 0.0
        for x, y in zip(rows, labels):
            z = sum(wi * xi for wi, xi in zip(w, x))
            p = 1 / (1 + math.exp(-max(min(z, 30), -30)))
            for i, xi in enumerate(x):
                g[i] += (p - y) * xi / n
        w = [wi - rate * gi for wi, gi in zip(w, g)]
    return w


def table(objects, targets, split, key, thresholds):
    objs = [o for o in objects if o["split"] == split]
    total_targets = sum(n for (s, _, _), n in targets.items() if s == split)
    print(f"  {split}: {len(objs)} objects, {sum(o['ok'] for o in objs)} correct, {total_targets} targets")
    print("   min score | reported | correct | precision | targets found | recall")
    for t in thresholds:
        kept = [o for o in objs if key(o) >= t]
        ok = sum(o["ok"] for o in kept)
        # A target counts as found when a correct object stands for it; a scene
        # has at most as many found targets as it has targets.
        found = defaultdict(int)
        for o in kept:
            if o["ok"]:
                found[(o["case"], o["offset"])] += 1
        found_targets = sum(min(v, targets.get((split, c, off), 0)) for (c, off), v in found.items())
        prec = f"{100 * ok / len(kept):6.1f} %" if kept else "   n/a  "
        rec = f"{100 * found_targets / total_targets:5.1f} %" if total_targets else "  n/a"
        print(f"   {t:9.2f} | {len(kept):8d} | {ok:7d} | {prec:>9} | {found_targets:13d} | {rec}")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    objects, targets = read(args)
    if not objects:
        print("no objects recorded")
        return
    thresholds = [0, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 0.99]
    print("Object score as reported:")
    for split in ("train", "held-out"):
        table(objects, targets, split, lambda o: o["score"], thresholds)
    print("False objects (all splits): case offset score own/views evidence constraint normals")
    for o in objects:
        if not o["ok"]:
            print(f"  {o['split']:8} {o['case']:18} +{o['offset']:4} {o['score']:.3f} {o['own']}/{o['nviews']}"
                  f" fit {o['s_fit']:.3f} evid {o['s_evid']:.3f} con {o['s_con']:.2e} normals {o['s_normals']:.3f}")
    print("Correct objects, least evidence first:")
    for o in sorted((o for o in objects if o["ok"]), key=lambda o: o["s_evid"])[:12]:
        print(f"  {o['split']:8} {o['case']:18} +{o['offset']:4} {o['score']:.3f} {o['own']}/{o['nviews']}"
              f" evid {o['s_evid']:.3f} con {o['s_con']:.2e} normals {o['s_normals']:.3f}")
    if "--fit" in sys.argv:
        train = [o for o in objects if o["split"] == "train"]
        w = fit_logistic([features(o) for o in train], [1.0 if o["ok"] else 0.0 for o in train])
        print("Logistic weights (ObjectScoreModel):")
        print("  " + ", ".join(f"{n} {x:.3f}" for n, x in zip(FEATURES, w)))

        def prob(o):
            z = sum(wi * xi for wi, xi in zip(w, features(o)))
            return 1 / (1 + math.exp(-z))
        for split in ("train", "held-out"):
            table(objects, targets, split, prob, thresholds)


if __name__ == "__main__":
    main()
