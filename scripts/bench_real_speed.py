#!/usr/bin/env python3
"""Driver of the real-frame speed benchmark (scripts/bench-real-speed.sh).

Times `viewmatch --robust` on real 640x480 depth frames: the two YCB-Video
frames of ../shared/real6d (three annotated objects each) and the frames of
../shared/real-captures (none of the objects: every report is false), with
prepared objects (.vmp) loaded as users run it on a stream of frames. For each
frame: one object, then catalogues of 2, 4 and 8 objects in one run. Prints the
wall and processor time of each run, the tool's own stage split (timings_s),
the growth per added object, and, on the YCB-Video frames, the objects found
at the default score against the truth (ADD-S at 10 % of the diameter).

Needs numpy. Work files go to build/bench-real-speed; the objects' views are
made with viewmatch-views from the YCB-Video point models.
"""
import json
import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_shapes as shapes  # noqa: E402  (the ADD-S scoring and the model readers)

# The catalogue, in the order objects are added: the annotated objects of the
# frames first, then others of the same set.
CATALOGUE = ["ycbv_009_gelatin_box", "ycbv_025_mug", "ycbv_061_foam_brick", "ycbv_003_cracker_box",
             "ycbv_006_mustard_bottle", "ycbv_035_power_drill", "ycbv_005_tomato_soup_can", "ycbv_010_potted_meat_can"]
SIZES = [1, 2, 4, 8]
STAGES = ("scene", "views", "hypotheses", "merging")


def log(*a):
    print(*a, flush=True)


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def main():
    root, build = sys.argv[1], sys.argv[2]
    work = os.path.join(root, "build", "bench-real-speed")
    os.makedirs(work, exist_ok=True)
    repeat = int(os.environ.get("BENCH_REPEAT", "2"))
    extra = os.environ.get("BENCH_OPTIONS", "").split()  # e.g. "--voted-poses 0"
    viewmatch = os.path.join(build, "src", "viewmatch")
    b = shapes.Bench(root, build, os.path.join(root, "build", "bench-shapes"))  # shares its views

    # Prepared catalogues: the first k objects in one file each, prepared with
    # the options that choose lengths (--level-ratio) when they are given.
    prepared = {}
    preparing = []
    if "--level-ratio" in extra:
        preparing = extra[extra.index("--level-ratio"):extra.index("--level-ratio") + 2]
    for k in SIZES:
        path = os.path.join(work, f"catalogue-{k}{''.join('-' + a.strip('-') for a in preparing)}.vmp")
        # Made again when the tool is newer: a catalogue's lengths are chosen when it is prepared.
        if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(viewmatch):
            cmd = [viewmatch, "--robust", "--save-prepared", path] + preparing
            for name in CATALOGUE[:k]:
                cmd += ["--models", f"{name}={b.views(name)}"]
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode:
                sys.exit(f"preparing {k} objects: {r.stderr.strip()}")
        prepared[k] = path

    frames = []
    for fr in shapes.REAL_FRAMES:
        d = os.path.join(b.real6d, fr)
        if os.path.isdir(d):
            truth = json.load(open(os.path.join(d, "truth.json")))
            tobjs = []
            for o in truth["objects"]:
                pts = shapes.read_ply_vertices(os.path.join(d, o["model"]))
                b.points[o["name"]] = shapes.subsample(pts, 2500)
                tobjs.append((o["name"], o["T_scene_model"], shapes.diameter(pts)))
            frames.append((fr, os.path.join(d, "scene.pcd"), tobjs))
    for k, cap in enumerate(dict.fromkeys(shapes.CAPTURES + ["five_people.pcd"])):
        path = os.path.join(b.captures, cap)
        if os.path.exists(path):
            frames.append((f"capture-{k + 1}" if cap != "five_people.pcd" else "room", path, []))
    if not frames:
        sys.exit("bench-real-speed: no real frames found (../shared/real6d, ../shared/real-captures)")

    log(f"{'frame':17} {'objects':>7} {'wall s':>7} {'cpu s':>6} " + " ".join(f"{s:>10}" for s in STAGES) +
        f" {'x one':>6}  found at 0.7 (right/targets, wrong)")
    summary = []
    for fr, scene, tobjs in frames:
        one = None
        for k in SIZES:
            walls, cpus, doc = [], [], None
            for rep in range(repeat):
                out = os.path.join(work, f"{fr}-{k}.json")
                cmd = [viewmatch, scene, "--robust", "--models", prepared[k], "--json", out] + extra
                c0, t0 = children_cpu(), time.time()
                r = subprocess.run(cmd, capture_output=True, text=True)
                walls.append(time.time() - t0)
                cpus.append(children_cpu() - c0)
                if r.returncode:
                    sys.exit(f"{fr}, {k} objects: exit {r.returncode}: {r.stderr.strip()[-300:]}")
                doc = json.load(open(out))
            wall, cpu = min(walls), min(cpus)
            tm = doc.get("timings_s", {})
            one = wall if k == 1 else one
            right = wrong = 0
            hit = set()
            for o in doc.get("objects", []):
                best = None
                for i, (name, T, dm) in enumerate(tobjs):
                    if name == o["name"]:
                        e = shapes.add_s(b.model_points(name), o["T_scene_model"], T) / dm
                        best = (e, i) if best is None or e < best[0] else best
                if best is not None and best[0] <= 0.1:
                    right += 1
                    hit.add(best[1])
                else:
                    wrong += 1
            sought = [t for t in tobjs if t[0] in CATALOGUE[:k]]
            found = f"{len(hit)}/{len(sought)}, {wrong} wrong" if tobjs else f"{wrong} false"
            log(f"{fr:17} {k:7d} {wall:7.2f} {cpu:6.2f} " +
                " ".join(f"{tm.get(s, float('nan')):10.2f}" for s in STAGES) + f" {wall / one:6.2f}  {found}")
            summary.append((fr, k, wall, cpu, wall / one))

    log("")
    log("Goals (wall time on this machine; min of the repeats):")
    for fr in dict.fromkeys(s[0] for s in summary):
        rows = {k: (w, c, x) for f, k, w, c, x in summary if f == fr}
        w1 = rows[1][0]
        grow = (rows[8][0] - w1) / 7 / w1 if 8 in rows else float("nan")
        log(f"  {fr:17} one object {w1:.2f} s (goal 1.0 s: {'met' if w1 <= 1.0 else 'not met'}); "
            f"8 objects {rows[8][2]:.2f}x one (goal 2x: {'met' if rows[8][2] <= 2 else 'not met'}); "
            f"{grow:.2f}x one per added object (goal 0.15x: {'met' if grow <= 0.15 else 'not met'})")
    log(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}; options: {' '.join(extra) or 'none'}")


if __name__ == "__main__":
    main()
