#!/usr/bin/env python3
"""Fits the recommended mode's object score on the many-shapes benchmark's
records (build/bench-shapes/records.json, written by scripts/bench-shapes.sh
with --min-score 0) and reports it where it was not fitted.

The fit uses the fitting objects only: their targets in the synthetic scenes
and their searches where they are absent (synthetic scenes and the real
captures). The score-to-precision table is then printed for the held-out
objects, the real YCB-Video frames and the real captures without the object,
with the recall that each threshold keeps against the recall at score 0.

Usage: score_fit.py RECORDS.json [--features a,b,...] [--l2 X]
Prints the weights in the order of ObjectScoreModel's fields.
"""
import argparse
import json
import math

import numpy as np

# What a reported object's JSON "checks" and counts give, as the C++ score
# computes it (object_score.cpp).
ALL_FEATURES = ["evidence", "normal_agreement", "log_found_by", "found_share", "non_planar",
                "visible_fit", "constraint", "outline_free", "voted", "confirmed", "vote_share"]
SEARCHING_VIEWS = 16
THRESHOLDS = (0.0, 0.3, 0.5, 0.55, 0.6, 0.62, 0.65, 0.68, 0.7, 0.8, 0.9, 0.95)


def non_planar(c):
    facing = c.get("non_planar_facing", 0)
    if facing >= 10:
        return c["non_planar_explained"] / facing
    # Too few non-planar points face the sensor: the whole surface's evidence
    # with agreeing normals stands in.
    return c["normals_agree"] / max(c["facing"], 1)


def feature_values(o):
    c = o["checks"]
    found_by = max(o["found_by"] or 1, 1)
    return {
        "evidence": c["explained"] / max(c["facing"], 1),
        "normal_agreement": c["normals_agree"] / max(c["explained"], 1),
        "log_found_by": math.log(found_by),
        "found_share": found_by / SEARCHING_VIEWS,
        "non_planar": non_planar(c),
        "visible_fit": c["visible_fit"],
        "constraint": math.log10(max(c["constraint"], 1e-6)),
        # Share of the outline past which the scene does not go on.
        "outline_free": 1 - c.get("outline_continued", 0) / max(c.get("outline", 0), 1),
        # Point-pair voting over the whole surface found the pose too.
        "voted": 1.0 if o.get("votes", 0) > 0 else 0.0,
        # ... and the views' own matches found it as well: two sources agree.
        "confirmed": 1.0 if o.get("votes", 0) > 0 and (o["found_by"] or 0) > 0 else 0.0,
        # The votes against those a fully explained surface would give: every
        # fifth sampled point a reference, paired with every other, sampled at
        # 1.5 voxels (so an explained voxel is 1 / 2.25 of a sampled point).
        "vote_share": min(o.get("votes", 0) * 5 * 2.25 ** 2 / max(c["explained"], 1) ** 2, 1.5),
        # The score the run reported, as a logit: --fixed old_logit=1 fits the
        # other terms as a correction of the score in use.
        "old_logit": math.log(max(o["score"], 1e-9) / max(1 - o["score"], 1e-9)),
    }


def split_of(rec, held_out_names):
    if rec["kind"] == "real":
        return "real"
    if rec["kind"] == "capture":
        return "capture"
    return "held-out" if rec["object"] in held_out_names else "fitting"


def fit(X, y, l2, offset=None):
    w = np.zeros(X.shape[1])
    offset = np.zeros(X.shape[0]) if offset is None else offset
    for _ in range(50):  # Newton's method on the L2-penalised log-likelihood
        p = 1 / (1 + np.exp(-np.clip(X @ w + offset, -30, 30)))
        reg = l2 * np.ones_like(w)
        reg[0] = 0
        g = X.T @ (p - y) + reg * w
        H = X.T @ (X * (p * (1 - p))[:, None]) + np.diag(reg + 1e-9)
        w -= np.linalg.solve(H, g)
    return w


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("records")
    ap.add_argument("--features", default="evidence,normal_agreement,log_found_by,found_share,non_planar")
    ap.add_argument("--l2", type=float, default=1.0)
    ap.add_argument("--held-out", default="cross,anchor,rotor,bear,spool,small-box,tall-tube,part")
    ap.add_argument("--capture-fit", default="fandisk,can",
                    help="objects whose searches in the captures join the fit (fitting objects)")
    ap.add_argument("--fixed", default="",
                    help="name=weight,...: terms kept at a given weight (those the benchmark cannot measure: all "
                         "its objects search with 16 views)")
    a = ap.parse_args()
    fixed = {k: float(v) for k, v in (item.split("=") for item in a.fixed.split(",") if item)}
    feats = [f for f in a.features.split(",") if f not in fixed]
    held = set(a.held_out.split(","))
    capture_fit = set(a.capture_fit.split(","))
    recs = json.load(open(a.records))["records"]
    rows = []
    for r in recs:
        sp = split_of(r, held)
        for o in r.get("objects", []):
            if not o.get("checks"):
                continue
            rows.append({"split": sp, "rec": r, "o": o, "f": feature_values(o),
                         "fit": sp == "fitting" or (sp == "capture" and r["object"] in capture_fit)})
    X = np.array([[1.0] + [q["f"][k] for k in feats] for q in rows])
    y = np.array([1.0 if q["o"]["right"] else 0.0 for q in rows])
    fit_rows = np.array([q["fit"] for q in rows])
    offset = np.array([sum(v * q["f"][k] for k, v in fixed.items()) for q in rows])
    w = fit(X[fit_rows], y[fit_rows], a.l2, offset[fit_rows])
    print("weights: bias %.3f, " % w[0] + ", ".join(f"{k} {v:.3f}" for k, v in zip(feats, w[1:])) +
          "".join(f", {k} {v:.3f} (fixed)" for k, v in fixed.items()))
    score = 1 / (1 + np.exp(-np.clip(X @ w + offset, -30, 30)))
    for q, s in zip(rows, score):
        q["new"] = s
        q["old"] = q["o"]["score"]

    def report(title, split, key):
        sel = [q for q in rows if q["split"] == split]
        targets = sum(r["targets"] for r in recs if split_of(r, held) == split)
        print(f"\n{title}: {len(sel)} objects ({int(sum(q['o']['right'] for q in sel))} right), {targets} targets")
        print("  min score | reported | right | precision | targets found | recall")
        found0 = None
        for t in THRESHOLDS:
            kept = [q for q in sel if q[key] >= t]
            right = sum(1 for q in kept if q["o"]["right"])
            found = len({(id(q["rec"]), q["o"]["target"]) for q in kept if q["o"]["right"]})
            found0 = found if found0 is None else found0
            prec = f"{100 * right / len(kept):.1f} %" if kept else "n/a"
            rec = f"{100 * found / targets:.1f} %" if targets else "n/a"
            print(f"  {t:9.2f} | {len(kept):8d} | {right:5d} | {prec:>9} | {found:13d} | {rec}")

    for key, name in (("old", "score now"), ("new", "refitted score")):
        for title, split in (("fitting objects (fitted on)", "fitting"), ("held-out objects", "held-out"),
                             ("real frames", "real"), ("real captures (absent)", "capture")):
            report(f"{name}, {title}", split, key)
    print("\nwrong objects at the highest refitted scores:")
    for q in sorted((q for q in rows if not q["o"]["right"]), key=lambda q: -q["new"])[:12]:
        f = q["f"]
        print(f"  {q['new']:.3f} (was {q['o']['score']:.3f}) {q['rec']['object']:14} {q['rec']['case']:20} " +
              " ".join(f"{k}={f[k]:.2f}" for k in ALL_FEATURES))
    print("right objects at the lowest refitted scores:")
    for q in sorted((q for q in rows if q["o"]["right"]), key=lambda q: q["new"])[:12]:
        f = q["f"]
        print(f"  {q['new']:.3f} (was {q['o']['score']:.3f}) {q['rec']['object']:14} {q['rec']['case']:20} " +
              " ".join(f"{k}={f[k]:.2f}" for k in ALL_FEATURES))


if __name__ == "__main__":
    main()
