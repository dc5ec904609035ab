#!/usr/bin/env python3
"""Driver of the many-shapes recognition benchmark (scripts/bench-shapes.sh).

Objects of many kinds (CAD parts, figurines, boxes, cans, thin parts, 3 to
50 cm; YCB-Video point models) are sought with `viewmatch --robust` in
seeded synthetic scenes (structured-light and ideal sensor), in scenes and
real captures without them, placed in real frames (among the frames' own
clutter), and in two real YCB-Video frames (their three
objects, and every other YCB-Video object, absent, sought alone). Every reported
object is scored against the truth by ADD-S (the model's points under the
reported pose against under the true pose, nearest-neighbour mean distance)
at 10 % of the object's diameter: right or wrong whatever the object's
symmetry. Runs with --min-score 0; the default threshold (0.7) is applied
here to the recorded scores. Then each target is followed through the
stages once more (bench/where_lost, unless BENCH_WHERE_LOST=0): the stage
where it is lost, per target and counted per group.

The fitting and held-out objects are fixed below by name (every third object
of the list is held out), chosen before any result was seen.

Needs numpy (Debian's python3-numpy). Work files go to build/bench-shapes.
"""
import json
import os
import subprocess
import sys
import tarfile
import time

import numpy as np

from pcd_points import read_pcd

DEFAULT_SCORE = 0.7

# name: (source, largest extent in metres or None for built-ins, --up for scenes)
# source: cgal:NAME (a mesh of Debian's libcgal-demo data), @shape (viewmatch's
# built-in, in metres), ycbv:FILE (a YCB-Video point model, views only).
OBJECTS = [
    ("fandisk", "cgal:fandisk", 0.15, "any"),
    ("couplingdown", "cgal:couplingdown", 0.10, "any"),
    ("cross", "cgal:cross", 0.08, "any"),
    ("elephant", "cgal:elephant", 0.12, "any"),
    ("mushroom", "cgal:mushroom", 0.08, "any"),
    ("anchor", "cgal:anchor", 0.12, "any"),
    ("joint", "cgal:joint", 0.05, "any"),
    ("pinion", "cgal:pinion", 0.03, "any"),
    ("rotor", "cgal:rotor", 0.20, "any"),
    ("shark-part", "cgal:mech-holes-shark", 0.10, "any"),
    ("blade", "cgal:blade", 0.30, "any"),
    ("bear", "cgal:bear", 0.20, "any"),
    ("cow", "cgal:cow", 0.25, "any"),
    ("knot", "cgal:knot", 0.10, "any"),
    ("spool", "cgal:spool", 0.06, "any"),
    ("hand", "cgal:hand", 0.18, "any"),
    ("cereal-box", "@box:0.19,0.07,0.27", None, "+z"),
    ("small-box", "@box:0.045,0.03,0.02", None, "+z"),
    ("crate", "@box:0.5,0.35,0.25", None, "+z"),
    ("can", "@cylinder:0.033,0.12", None, "+z"),
    ("tall-tube", "@cylinder:0.03,0.3", None, "+z"),
    ("thin-plate", "@box:0.22,0.12,0.004", None, "+z"),
    ("washer", "@cylinder:0.045,0.003", None, "+z"),
    ("part", "cgal:part", 0.07, "any"),
]
# Every third object of the list above is held out (by position, fixed before
# any run): the thresholds are judged on the fitting objects only.
HELD_OUT = {name for k, (name, *_rest) in enumerate(OBJECTS) if k % 3 == 2}
YCB = ["ycbv_009_gelatin_box", "ycbv_025_mug", "ycbv_061_foam_brick",
       "ycbv_003_cracker_box", "ycbv_006_mustard_bottle", "ycbv_035_power_drill"]

# Scenes: targets (name, count), clutter (other objects of the set), the
# object sought that is not there, the camera distance (spacing = distance /
# 570, a 640x480 depth camera's).
SCENES = [
    ("s01", [("fandisk", 1), ("can", 2)], ["cereal-box", "elephant", "knot"], "cross", 0.9),
    ("s02", [("couplingdown", 1), ("small-box", 1)], ["can", "mushroom", "thin-plate"], "rotor", 0.8),
    ("s03", [("cross", 2), ("elephant", 1)], ["small-box", "spool", "cow"], "fandisk", 1.0),
    ("s04", [("mushroom", 1), ("anchor", 1)], ["cereal-box", "joint", "tall-tube"], "bear", 0.9),
    ("s05", [("joint", 1), ("pinion", 2)], ["small-box", "washer", "spool"], "couplingdown", 0.7),
    ("s06", [("rotor", 1), ("shark-part", 1)], ["can", "cross", "cereal-box"], "hand", 1.0),
    ("s07", [("blade", 1), ("bear", 1)], ["cereal-box", "cow", "can"], "knot", 1.3),
    ("s08", [("cow", 1), ("knot", 1)], ["small-box", "fandisk", "tall-tube"], "mushroom", 1.1),
    ("s09", [("spool", 1), ("hand", 1)], ["cereal-box", "pinion", "anchor"], "thin-plate", 0.9),
    ("s10", [("cereal-box", 1), ("tall-tube", 1)], ["can", "bear", "small-box"], "elephant", 1.2),
    ("s11", [("crate", 1), ("thin-plate", 1)], ["cereal-box", "cow", "tall-tube"], "washer", 1.8),
    ("s12", [("washer", 2), ("part", 1)], ["small-box", "joint", "can"], "spool", 0.8),
    ("s14", [("anchor", 1), ("part", 1), ("spool", 1)], ["cereal-box", "hand", "can"], "joint", 0.9),
    ("s15", [("bear", 1), ("small-box", 2)], ["cereal-box", "knot", "mushroom"], "anchor", 1.1),
    ("s16", [("rotor", 1), ("tall-tube", 1), ("cross", 1)], ["can", "elephant", "small-box"], "part", 1.2),
    # No target at all: clutter only, three objects sought (YCB point models among them).
    ("s13", [], ["cereal-box", "can", "small-box", "cow", "spool"], ["fandisk", "ycbv_025_mug", "ycbv_003_cracker_box"], 1.1),
]
QUICK_SCENES = ["s01", "s05", "s11", "s13"]
# Real captures (no object of the set in them): objects sought in each.
CAPTURES = ["frame_20121214T142255.814212.pcd", "frame_20121214T142256.068683.pcd",
            "frame_20121214T142256.332395.pcd", "five_people.pcd"]
CAPTURE_SOUGHT = ["fandisk", "ycbv_035_power_drill", "ycbv_025_mug", "can"]
REAL_FRAMES = ["ycbv_000001", "ycbv_0000_000002"]
# Objects of the set placed in real frames (viewmatch-scene --background): on
# the frame's largest plane where it is free, among the frame's own clutter
# and sensor noise, the objects' pixels from the structured-light model. The
# frame (a YCB-Video frame or a capture), the targets, a distractor or none,
# and the object sought that is not there.
PLACED = [
    ("p01", "ycbv_000001", [("joint", 1), ("spool", 1)], ["small-box"], "cross"),
    ("p02", "ycbv_0000_000002", [("mushroom", 1), ("part", 1)], ["can"], "joint"),
    ("p03", "ycbv_000001", [("elephant", 1), ("pinion", 1)], ["washer"], "part"),
    ("p04", "ycbv_0000_000002", [("couplingdown", 1), ("cross", 1)], [], "mushroom"),
    ("p05", "capture-1", [("fandisk", 1), ("small-box", 1)], [], "spool"),
    ("p06", "capture-2", [("cross", 1), ("knot", 1)], [], "elephant"),
    ("p07", "capture-3", [("anchor", 1), ("couplingdown", 1)], [], "pinion"),
]


def log(*a):
    print(*a, flush=True)


# ---------------------------------------------------------------- meshes
def read_off(path):
    lines = []
    for raw in open(path, errors="replace"):
        s = raw.split("#", 1)[0].strip()
        if s:
            lines.append(s)
    head = lines[0].split()
    assert head[0].endswith("OFF"), path
    rest = head[1:]
    i = 1
    if not rest:
        rest = lines[1].split()
        i = 2
    nv, nf = int(rest[0]), int(rest[1])
    v = np.array([[float(x) for x in lines[i + k].split()[:3]] for k in range(nv)])
    faces = []
    for k in range(nf):
        f = [int(x) for x in lines[i + nv + k].split()]
        n = f[0]
        idx = f[1:1 + n]
        for j in range(1, n - 1):
            faces.append((idx[0], idx[j], idx[j + 1]))
    return v, np.array(faces, dtype=np.int64)


def write_whole(path, header, lines):
    """Writes a header and lines to a temporary file, then renames it into place."""
    tmp = path + ".tmp"
    with open(tmp, "w") as out:
        out.write(header)
        out.writelines(lines)
    os.replace(tmp, path)


def write_ply(path, v, f):
    write_whole(path, f"ply\nformat ascii 1.0\nelement vertex {len(v)}\nproperty float x\nproperty float y\n"
                      f"property float z\nelement face {len(f)}\nproperty list uchar int vertex_indices\nend_header\n",
                [f"{p[0]:.7g} {p[1]:.7g} {p[2]:.7g}\n" for p in v] + [f"3 {t[0]} {t[1]} {t[2]}\n" for t in f])


def prepare_mesh(work, cgal_name, extent):
    """The CGAL mesh scaled so that its largest extent is `extent` metres,
    centred on its bounds, as an ASCII PLY in build/bench-shapes/meshes."""
    out = os.path.join(work, "meshes", cgal_name + ".ply")
    if os.path.exists(out):
        return out
    os.makedirs(os.path.dirname(out), exist_ok=True)
    src = os.path.join(work, "cgal", "data", "meshes", cgal_name + ".off")
    if not os.path.exists(src):
        tar = "/usr/share/doc/libcgal-demo/data.tar.gz"
        if not os.path.exists(tar):
            sys.exit(f"no {tar}: install Debian's libcgal-demo")
        with tarfile.open(tar) as t:
            t.extractall(os.path.join(work, "cgal"),
                         members=[m for m in t.getmembers() if m.name == f"data/meshes/{cgal_name}.off"])
    v, f = read_off(src)
    lo, hi = v.min(0), v.max(0)
    v = (v - (lo + hi) / 2) * (extent / (hi - lo).max())
    write_ply(out, v, f)
    return out


# ---------------------------------------------------------------- PCD / PLY points
def read_pcd_xyz(path):
    return read_pcd(path)[0]


def read_ply_vertices(path):
    with open(path, "rb") as fh:
        props, n, fmt = [], 0, "ascii"
        in_vertex = False
        while True:
            line = fh.readline().decode("ascii", "replace").strip()
            if line.startswith("format"):
                fmt = line.split()[1]
            elif line.startswith("element"):
                in_vertex = line.split()[1] == "vertex"
                if in_vertex:
                    n = int(line.split()[2])
            elif line.startswith("property") and in_vertex:
                props.append(line.split()[1:])
            elif line == "end_header":
                break
        body = fh.read()
    names = [p[-1] for p in props]
    if fmt == "ascii":
        a = np.array([[float(x) for x in l.split()[:len(props)]] for l in body.decode().splitlines()[:n]])
    else:
        tmap = {"float": "f4", "float32": "f4", "double": "f8", "float64": "f8", "uchar": "u1", "uint8": "u1",
                "int": "i4", "int32": "i4", "uint": "u4", "short": "i2", "ushort": "u2"}
        end = "<" if fmt == "binary_little_endian" else ">"
        dt = np.dtype([(p[-1], end + tmap[p[0]]) for p in props])
        rec = np.frombuffer(body[:n * dt.itemsize], dtype=dt)
        a = np.stack([rec[c].astype(np.float64) for c in names], axis=1)
    return a[:, [names.index("x"), names.index("y"), names.index("z")]]


def subsample(p, k=2500, seed=0):
    if len(p) <= k:
        return p
    return p[np.random.default_rng(seed).choice(len(p), k, replace=False)]


def nn_mean(a, b):
    """Mean over a's points of the distance to the nearest point of b."""
    best = np.empty(len(a))
    bb = (b * b).sum(1)
    for s in range(0, len(a), 512):
        c = a[s:s + 512]
        d2 = (c * c).sum(1)[:, None] + bb[None, :] - 2 * c @ b.T
        best[s:s + 512] = np.sqrt(np.maximum(d2.min(1), 0))
    return float(best.mean())


def diameter(p):
    p = subsample(p, 1500, 1)
    d2 = (p * p).sum(1)[:, None] + (p * p).sum(1)[None, :] - 2 * p @ p.T
    return float(np.sqrt(max(d2.max(), 0)))


def transform(T, p):
    T = np.asarray(T, dtype=np.float64)
    return p @ T[:3, :3].T + T[:3, 3]


def add_s(points, T_est, T_true):
    return nn_mean(transform(T_est, points), transform(T_true, points))


# ---------------------------------------------------------------- the run
class Bench:
    def __init__(self, root, build, work):
        self.root, self.build, self.work = root, build, work
        self.viewmatch = os.path.join(build, "src", "viewmatch")
        self.views_tool = os.path.join(build, "tools", "views", "viewmatch-views")
        self.scene_tool = os.path.join(build, "tools", "scene", "viewmatch-scene")
        self.where_lost_tool = os.path.join(build, "bench", "where_lost")
        self.real6d = os.environ.get("VIEWMATCH_REAL6D", os.path.join(root, "..", "shared", "real6d"))
        self.captures = os.environ.get("VIEWMATCH_CAPTURES", os.path.join(root, "..", "shared", "real-captures"))
        self.sources = {}   # name -> mesh path or @shape for viewmatch-views/-scene
        self.up = {}
        self.points = {}    # name -> model points (object frame) for ADD-S
        self.set_aside = {}  # name -> notes of standard error when the views are prepared
        self.records = []   # one per reported object or per target
        self.cases = []

    def source(self, name):
        if name in self.sources:
            return self.sources[name]
        if name.startswith("ycbv_"):
            src = os.path.join(self.real6d, "models", name + ".ply")
            up = "any"
        else:
            _, s, extent, up = next(o for o in OBJECTS if o[0] == name)
            src = prepare_mesh(self.work, s[5:], extent) if s.startswith("cgal:") else s
        self.sources[name], self.up[name] = src, up
        return src

    def views(self, name):
        """The object's 41 model views, made once (viewmatch-views' defaults)."""
        out = os.path.join(self.work, "views", name)
        if not os.path.exists(os.path.join(out, "40.pcd")):
            os.makedirs(out, exist_ok=True)
            t = time.time()
            r = subprocess.run([self.views_tool, self.source(name), out], capture_output=True, text=True)
            if r.returncode:
                sys.exit(f"viewmatch-views {name}: {r.stderr.strip()}")
            log(f"  views of {name}: {time.time() - t:.1f} s ({r.stdout.splitlines()[1] if r.stdout else ''})")
        return out

    def model_points(self, name):
        if name not in self.points:
            cache = os.path.join(self.work, "points", name + ".npy")
            if os.path.exists(cache):
                p = np.load(cache)
            else:
                if name.startswith("ycbv_"):
                    p = read_ply_vertices(self.source(name))
                else:  # every fourth view: the surface the views see, in the object's frame
                    vdir = self.views(name)
                    p = np.concatenate([read_pcd_xyz(os.path.join(vdir, f"{k}.pcd")) for k in range(0, 41, 4)])
                p = subsample(p, 2500)
                os.makedirs(os.path.dirname(cache), exist_ok=True)
                np.save(cache, p)
            self.points[name] = p
        return self.points[name]

    def check_set_aside(self, name):
        """Prepares the object's views alone (no scene) and keeps the notes
        of standard error that set views aside or split them."""
        if name in self.set_aside:
            return
        vmp = os.path.join(self.work, "prepared", name + ".vmp")
        os.makedirs(os.path.dirname(vmp), exist_ok=True)
        r = subprocess.run([self.viewmatch, "--models", f"{name}={self.views(name)}", "--robust",
                            "--save-prepared", vmp], capture_output=True, text=True)
        keys = ("set aside", "share one object frame", "fall into")
        notes = [l for l in r.stderr.splitlines() if any(k in l for k in keys)]
        if r.returncode:
            notes.append(f"exit status {r.returncode}: {r.stderr.strip()[-200:]}")
        self.set_aside[name] = notes

    def run(self, case, scene, sought, truth_objects, extra=(), label=None):
        """Runs viewmatch --robust on a scene for the sought objects and
        scores every reported object. truth_objects: list of (name, T, diameter)."""
        out = os.path.join(self.work, "runs", label or case["id"])
        os.makedirs(os.path.dirname(out), exist_ok=True)
        cmd = [self.viewmatch, scene, "--robust", "--min-score", "0", "--json", out + ".json"]
        for s in sought:
            cmd += ["--models", f"{s}={self.views(s)}"]
        cmd += list(extra)
        t = time.time()
        r = subprocess.run(cmd, capture_output=True, text=True)
        wall = time.time() - t
        with open(out + ".log", "w") as fh:
            fh.write(r.stderr)
        if r.returncode or not os.path.exists(out + ".json"):
            log(f"  {case['id']}: viewmatch failed ({r.returncode}): {r.stderr.strip()[-300:]}")
            return None
        doc = json.load(open(out + ".json"))
        os.remove(out + ".json") if label else None
        objects = []
        for o in doc.get("objects", []):
            best = None
            for k, (tname, T, diam) in enumerate(truth_objects):
                if tname != o["name"]:
                    continue
                e = add_s(self.model_points(tname), o["T_scene_model"], T) / diam
                if best is None or e < best[0]:
                    best = (e, k)
            right = best is not None and best[0] <= 0.1
            objects.append({"name": o["name"], "score": o["score"], "right": right,
                            "target": best[1] if right else None,
                            "err": best[0] if best else None, "found_by": o.get("found_by"), "votes": o.get("votes", 0),
                            "checks": o.get("checks", {}), "views": len(doc.get("views", []))})
        return {"objects": objects, "timings": doc.get("timings_s", {}), "wall": wall,
                "signature": sorted((o["name"], -1 if o["target"] is None else o["target"]) for o in objects if o["score"] >= DEFAULT_SCORE)}


def real_absent(b):
    """The YCB-Video models sought in the real frames that do not hold them:
    all of ../shared/real6d/models (BENCH_REAL_ABSENT=0: none)."""
    if os.environ.get("BENCH_REAL_ABSENT", "1") != "1":
        return []
    d = os.path.join(b.real6d, "models")
    return sorted(f[:-4] for f in os.listdir(d) if f.startswith("ycbv_") and f.endswith(".ply")) if os.path.isdir(d) else []


def write_points_pcd(path, p):
    """Points as an ASCII PCD (x y z), for bench/where_lost's ADD-S."""
    write_whole(path, f"# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH {len(p)}\n"
                      f"HEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {len(p)}\nDATA ascii\n",
                [f"{q[0]:.8g} {q[1]:.8g} {q[2]:.8g}\n" for q in p])


def where_lost(b, case):
    """Follows each target of the case through the robust mode's stages with
    bench/where_lost (the same scene, objects, order and options as the run):
    per target, where it was lost, or found. None when the tool failed."""
    d = os.path.join(b.work, "where-lost", case["id"])
    os.makedirs(d, exist_ok=True)
    cmd = [b.where_lost_tool, "--scene", case["scene"], "--json", os.path.join(d, "targets.json")]
    for s in case["sought"]:
        cmd += ["--prepared", os.path.join(b.work, "prepared", s + ".vmp")]
    named = set()
    for name, T, diam, _ in case["truth"]:
        if name is None:
            continue
        cmd += ["--truth", name + "=" + ",".join(f"{x:.17g}" for row in T for x in row)]
        if name not in named:
            named.add(name)
            pcd = os.path.join(d, name + ".pcd")
            write_points_pcd(pcd, b.model_points(name))
            cmd += ["--points", f"{name}={pcd}", "--diameter", f"{name}={diam:.17g}"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    with open(os.path.join(d, "where_lost.txt"), "w") as fh:
        fh.write(r.stdout + r.stderr)
    if r.returncode:
        log(f"  {case['id']}: where_lost failed ({r.returncode}): {r.stderr.strip()[-300:]}")
        return None
    return json.load(open(os.path.join(d, "targets.json")))["targets"]


WHERE_LOST_VERDICTS = ["found", "lost at matching", "lost at sampling", "lost at verification", "lost at merging",
                       "lost at conflicts", "lost at score", "lost at accuracy"]


def group_of(name):
    if name.startswith("ycbv_"):
        return "real"
    return "held-out" if name in HELD_OUT else "fitting"


def main():
    root, build = sys.argv[1], sys.argv[2]
    work = os.path.join(root, "build", "bench-shapes")
    os.makedirs(work, exist_ok=True)
    quick = os.environ.get("BENCH_QUICK", "0") == "1"
    only = os.environ.get("BENCH_SCENES", "").split() or (QUICK_SCENES if quick else [s[0] for s in SCENES])
    seeds_sl = [int(s) for s in os.environ.get("BENCH_SCENE_SEEDS", "1" if quick else "1 2").split()]
    seeds_ideal = [int(s) for s in os.environ.get("BENCH_IDEAL_SEEDS", "" if quick else "3").split()]
    ransac = [int(s) for s in os.environ.get("BENCH_RANSAC_SEEDS", "1 2 3 4 5").split()]
    ransac_scenes = os.environ.get("BENCH_RANSAC_SCENES", "s01 s03 s05 s07 s09 s11 s13" if not quick else "s01").split()
    do_real = os.environ.get("BENCH_REAL", "1") == "1"
    b = Bench(root, build, work)
    t_start = time.time()

    log("== objects (fitting: every object not held out; held-out: every third of the list)")
    for name, src, extent, up in OBJECTS:
        log(f"  {name:13} {group_of(name):8} {src}{'' if extent is None else f' scaled to {extent * 100:.0f} cm'}")
    log(f"  YCB-Video point models (real): {', '.join(YCB)}")
    for name in [o[0] for o in OBJECTS] + YCB + [n for n in real_absent(b) if n not in YCB]:
        b.views(name)
        b.check_set_aside(name)

    cases = []
    # Synthetic scenes.
    for sid, targets, clutter, absent, distance in SCENES:
        if sid not in only:
            continue
        absent = absent if isinstance(absent, list) else [absent]
        for sensor, seeds in (("structured-light", seeds_sl), ("ideal", seeds_ideal)):
            for seed in seeds:
                cid = f"{sid}-{'sl' if sensor == 'structured-light' else 'ideal'}-{seed}"
                d = os.path.join(work, "scenes", cid)
                args = [b.scene_tool, d, "--seed", str(seed), "--distance", str(distance),
                        "--spacing", f"{distance / 570:.5f}"]
                for name, count in targets:
                    args += ["--target", b.source(name), "--count", str(count), "--up", b.up[name]]
                for name in clutter:
                    args += ["--distractor", b.source(name), "--up", b.up[name]]
                if sensor == "structured-light":
                    args += ["--sensor", "structured-light"]
                else:
                    args += ["--noise", "0.0005"]
                if not os.path.exists(os.path.join(d, "truth.json")):
                    os.makedirs(d, exist_ok=True)
                    r = subprocess.run(args, capture_output=True, text=True)
                    if r.returncode and "cannot place" in r.stderr:
                        # The default area is too tight for these objects: once more on a wider one.
                        side = float(r.stderr.split("area of side ")[1].split(";")[0])
                        r = subprocess.run(args + ["--area", f"{1.4 * side:.3f}"], capture_output=True, text=True)
                    if r.returncode:
                        log(f"  {cid}: viewmatch-scene failed: {r.stderr.strip()}")
                        continue
                truth = json.load(open(os.path.join(d, "truth.json")))
                by_src = {}
                for n, _ in targets:
                    by_src[b.source(n)] = n
                    by_src[os.path.basename(b.source(n))] = n
                tobjs = []
                for inst in truth.get("instances", truth.get("objects", [])):
                    if inst.get("role") != "target":
                        continue
                    name = by_src.get(inst.get("mesh"), by_src.get(os.path.basename(str(inst.get("mesh")))))
                    T = inst.get("T_scene_model") or inst.get("pose")
                    tobjs.append((name, T, inst["diameter"], inst.get("visible_fraction")))
                cases.append({"id": cid, "kind": "synthetic", "scene": os.path.join(d, "scene.pcd"),
                              "sought": [n for n, _ in targets] + absent, "truth": tobjs, "sid": sid})
    # Objects of the set placed in real frames.
    if do_real and os.environ.get("BENCH_PLACED", "1") == "1":
        for pid, frame, targets, clutter, absent in PLACED:
            if frame.startswith("capture-"):
                background = [os.path.join(b.captures, CAPTURES[int(frame.split("-")[1]) - 1])]
            else:
                fr_truth = os.path.join(b.real6d, frame, "truth.json")
                if not os.path.exists(fr_truth):
                    continue
                K = json.load(open(fr_truth))["camera_K"]
                background = [os.path.join(b.real6d, frame, "scene.pcd"), "--background-camera",
                              f"{K[0][0]},{K[1][1]},{K[0][2]},{K[1][2]},640,480"]
            if not os.path.exists(background[0]):
                continue
            cid = f"{pid}-{frame}"
            d = os.path.join(work, "scenes", cid)
            args = [b.scene_tool, d, "--seed", "1", "--sensor", "structured-light", "--background"] + background
            for name, count in targets:
                args += ["--target", b.source(name), "--count", str(count), "--up", b.up[name]]
            for name in clutter:
                args += ["--distractor", b.source(name), "--up", b.up[name]]
            if not os.path.exists(os.path.join(d, "truth.json")):
                os.makedirs(d, exist_ok=True)
                r = subprocess.run(args, capture_output=True, text=True)
                if r.returncode:
                    log(f"  {cid}: viewmatch-scene failed: {r.stderr.strip()}")
                    continue
            truth = json.load(open(os.path.join(d, "truth.json")))
            by_src = {b.source(n): n for n, _ in targets}
            tobjs = [(by_src.get(inst["mesh"]), inst["pose"], inst["diameter"], inst.get("visible_fraction"))
                     for inst in truth["instances"] if inst.get("role") == "target"]
            cases.append({"id": cid, "kind": "placed", "scene": os.path.join(d, "scene.pcd"),
                          "sought": [n for n, _ in targets] + [absent], "truth": tobjs, "sid": pid})
    # Real captures: nothing of the set in them.
    if do_real:
        for k, cap in enumerate(CAPTURES):
            path = os.path.join(b.captures, cap)
            if os.path.exists(path):
                cases.append({"id": f"capture-{k + 1}", "kind": "capture", "scene": path,
                              "sought": CAPTURE_SOUGHT, "truth": []})
        for fr in REAL_FRAMES:
            d = os.path.join(b.real6d, fr)
            if not os.path.isdir(d):
                continue
            truth = json.load(open(os.path.join(d, "truth.json")))
            tobjs = []
            for o in truth["objects"]:
                pts = read_ply_vertices(os.path.join(d, o["model"]))
                b.points[o["name"]] = subsample(pts, 2500)
                tobjs.append((o["name"], o["T_scene_model"], diameter(pts), None))
            cases.append({"id": fr, "kind": "real", "scene": os.path.join(d, "scene.pcd"),
                          "sought": [o["name"] for o in truth["objects"]], "truth": tobjs})
            # Every other YCB-Video object is absent from the frame (the set
            # annotates all of its objects a frame holds): each is sought alone,
            # as a user looking for that one object would, and every report is false.
            present_names = {o["name"] for o in truth["objects"]}
            for name in real_absent(b):
                if name not in present_names:
                    cases.append({"id": f"{fr}-without-{name[5:]}", "kind": "real", "scene": os.path.join(d, "scene.pcd"),
                                  "sought": [name], "truth": []})

    log(f"== {len(cases)} cases")
    log("case                 object         group    tgt  found@0.7 right scores       wrong scores      "
        "scene  views  hyp   merge  total(s)")
    for c in cases:
        res = b.run(c, c["scene"], c["sought"], [(n, T, dm) for n, T, dm, _ in c["truth"]])
        c["result"] = res
        if res is None:
            continue
        tm = res["timings"]
        stage = " ".join(f"{tm.get(k, float('nan')):5.2f}" for k in ("scene", "views", "hypotheses", "merging", "total"))
        first = True
        for name in c["sought"]:
            targets = [k for k, t in enumerate(c["truth"]) if t[0] == name]
            mine = [o for o in res["objects"] if o["name"] == name]
            right = sorted((o["score"] for o in mine if o["right"]), reverse=True)
            wrong = sorted((o["score"] for o in mine if not o["right"]), reverse=True)
            errs = [f"{o['score']:.2f}:{o['err']:.2f}" for o in sorted(mine, key=lambda o: -o["score"])
                    if not o["right"] and o["err"] is not None]
            found = sum(1 for k in targets if any(o["target"] == k and o["score"] >= DEFAULT_SCORE for o in mine))
            found0 = sum(1 for k in targets if any(o["target"] == k for o in mine))
            grp = group_of(name) if c["kind"] in ("synthetic", "placed") else c["kind"]
            if c["kind"] in ("synthetic", "placed") and not targets:
                grp += "/absent"
            b.records.append({"case": c["id"], "kind": c["kind"], "object": name, "group": grp,
                              "targets": len(targets), "found": found, "found0": found0,
                              "right": right, "wrong": wrong, "wrong_errors": errs,
                              "objects": [{k: o[k] for k in ("score", "right", "target", "err", "found_by", "votes", "checks", "views")}
                                          for o in mine]})
            log(f"{c['id'] if first else '':20} {name:14.14} {grp:15.15} {len(targets):2d} "
                f"{found:3d}/{len(targets)} ({found0}@0) {','.join(f'{s:.2f}' for s in right) or '-':12.12} "
                f"{','.join(f'{s:.2f}' for s in wrong) or '-':17.17} {stage if first else ''}")
            if errs:
                log(f"{'':20} {'':14} (wrong objects' score:ADD-S in diameters: {' '.join(errs)})")
            first = False

    # Where the targets are lost: each case with targets once more, through
    # bench/where_lost, its verdicts kept in the records.
    lost_rows = []
    if os.environ.get("BENCH_WHERE_LOST", "1") == "1":
        if not os.access(b.where_lost_tool, os.X_OK):
            log(f"\n(no {b.where_lost_tool}: build with -DVIEWMATCH_BUILD_BENCH=ON to see where recall is lost)")
        else:
            t = time.time()
            log("\n== where the targets are lost (bench/where_lost)")
            for c in cases:
                if not c.get("result") or not c["truth"]:
                    continue
                targets = where_lost(b, c)
                if targets is None:
                    continue
                for r in b.records:
                    if r["case"] != c["id"] or r["targets"] == 0:
                        continue
                    mine = [tg for tg in targets if tg["object"] == r["object"] or tg["object"].startswith(r["object"] + "#")]
                    r["where_lost"] = mine
                    for tg in mine:
                        lost_rows.append((c["id"], r["object"], r["group"], tg, r["found"]))
            log(f"  {len({row[0] for row in lost_rows})} cases, {len(lost_rows)} targets, {time.time() - t:.0f} s")
            log("\nWhere recall is lost (per target: the verdict; the searching views' right descriptor matches, "
                "the views with enough of them to make a pose; the rank of the first RANSAC pose near the truth in "
                "its view; the object near the truth that got farthest: score, searching views that found it; "
                "every merged object near the truth: searching views that found each):")
            log("| case | object | group | target | verdict | right/all matches | views enough | first near rank "
                "| score | found by | near objects found by | detail |")
            log("|---|---|---|---:|---|---:|---:|---:|---:|---:|---|---|")
            for cid, name, grp, tg, _ in sorted(lost_rows, key=lambda row: (row[1], row[0], row[3]["target"])):
                score = "-" if tg["object_score"] is None else f"{tg['object_score']:.2f}"
                found_by = "-" if tg["object_found_by"] is None else str(tg["object_found_by"])
                rank = "-" if tg["best_rank"] is None else f"{tg['best_rank']} (v{tg['best_rank_view']})"
                split = tg["near_found_by"]
                split = ",".join(str(n) for n in split[:8]) + (f",... ({len(split)})" if len(split) > 8 else "") or "-"
                log(f"| {cid} | {name} | {grp} | {tg['target']} | {tg['verdict']} | {tg['matches_right']}/{tg['matches_all']} "
                    f"| {tg['views_enough']}/{tg['searching_views']} | {rank} | {score} | {found_by} | {split} "
                    f"| {tg['detail']} |")
            # The tool's "found" and the run's must agree: the same inputs give the same result.
            found_by_run = {}
            for cid, name, _, tg, found in lost_rows:
                found_by_run.setdefault((cid, name), [found, 0])[1] += tg["verdict"] == "found"
            disagree = [f"{cid} {name} ({run} by the run, {tool} here)"
                        for (cid, name), (run, tool) in sorted(found_by_run.items()) if run != tool]
            if disagree:
                log("  found by the run and by where_lost differ: " + "; ".join(disagree))

    # The records so far, kept before the seed runs (scripts/score_fit.py reads them).
    with open(os.path.join(work, "records.json"), "w") as fh:
        json.dump({"records": b.records, "set_aside": b.set_aside}, fh, indent=1)
    # Five RANSAC seeds on a subset: do the objects reported at the default
    # score change with the seed?
    differ, seed_cases = [], 0
    seed_subset = [c for c in cases if c.get("result") and (c["kind"] != "synthetic" or
                   (c["sid"] in ransac_scenes and c["id"].endswith("-sl-1")))]
    if ransac and os.environ.get("BENCH_SEEDS_RUN", "1") == "1":
        log(f"== RANSAC seeds {ransac} on {len(seed_subset)} cases")
        for c in seed_subset:
            sigs = []
            for s in ransac:
                res = b.run(c, c["scene"], c["sought"], [(n, T, dm) for n, T, dm, _ in c["truth"]],
                            extra=["--seed", str(s)], label=f"{c['id']}-seed{s}")
                sigs.append(None if res is None else res["signature"])
            seed_cases += 1
            if any(s != sigs[0] for s in sigs):
                differ.append(c["id"])
                log(f"  {c['id']}: differs: " + " | ".join(str(s) for s in sigs))
            else:
                log(f"  {c['id']}: same over the seeds: {sigs[0]}")

    # Summary tables.
    def table(title, recs):
        log(f"\n{title}")
        log("| objects | cases | targets | recall @0.7 | precision @0.7 (reported) | recall @0 | precision @0 (reported) |")
        log("|---|---:|---:|---:|---:|---:|---:|")
        for grp, sel in recs:
            t = sum(r["targets"] for r in sel)
            f7 = sum(r["found"] for r in sel)
            f0 = sum(r["found0"] for r in sel)
            r7 = sum(sum(1 for s in r["right"] if s >= DEFAULT_SCORE) for r in sel)
            w7 = sum(sum(1 for s in r["wrong"] if s >= DEFAULT_SCORE) for r in sel)
            r0 = sum(len(r["right"]) for r in sel)
            w0 = sum(len(r["wrong"]) for r in sel)

            def pct(a, n):
                return f"{100 * a / n:.1f} %" if n else "n/a"
            log(f"| {grp} | {len({r['case'] for r in sel})} | {t} | {pct(f7, t)} ({f7}) | {pct(r7, r7 + w7)} ({r7 + w7}) "
                f"| {pct(f0, t)} ({f0}) | {pct(r0, r0 + w0)} ({r0 + w0}) |")
    recs = b.records
    present = [r for r in recs if r["targets"] > 0]
    table("Recall and precision (a target is found when a right object, ADD-S <= 10 % of its diameter, stands for it;"
          " precision over the objects reported for sought objects that are in the scene):",
          [("fitting, structured-light", [r for r in present if r["group"] == "fitting" and "-sl-" in r["case"]]),
           ("fitting, ideal sensor", [r for r in present if r["group"] == "fitting" and "-ideal-" in r["case"]]),
           ("held-out, structured-light", [r for r in present if r["group"] == "held-out" and "-sl-" in r["case"]]),
           ("held-out, ideal sensor", [r for r in present if r["group"] == "held-out" and "-ideal-" in r["case"]]),
           ("fitting, placed in real frames", [r for r in present if r["group"] == "fitting" and r["kind"] == "placed"]),
           ("held-out, placed in real frames", [r for r in present if r["group"] == "held-out" and r["kind"] == "placed"]),
           ("real frames (YCB-Video)", [r for r in present if r["kind"] == "real"])])
    absent = [r for r in recs if r["targets"] == 0]
    log("\nFalse objects where the sought object is absent:")
    log("| where | searches | false objects @0.7 | false objects @0 | their scores |")
    log("|---|---:|---:|---:|---|")
    for title, sel in (("synthetic scenes", [r for r in absent if r["kind"] == "synthetic"]),
                       ("objects placed in real frames", [r for r in absent if r["kind"] == "placed"]),
                       ("real captures", [r for r in absent if r["kind"] == "capture"]),
                       ("real frames (YCB-Video), the other YCB objects", [r for r in absent if r["kind"] == "real"])):
        scores = sorted((s for r in sel for s in r["wrong"]), reverse=True)
        log(f"| {title} | {len(sel)} | {sum(1 for s in scores if s >= DEFAULT_SCORE)} | {len(scores)} | "
            f"{', '.join(f'{s:.2f}' for s in scores[:12]) or '-'} |")
    wrong_present = sorted(((s, r["object"], r["case"]) for r in present for s in r["wrong"]), reverse=True)
    log("\nWrong objects where the sought object is present (score, object, case): " +
        ("; ".join(f"{s:.2f} {o} {c}" for s, o, c in wrong_present[:15]) or "none"))
    if lost_rows:
        groups = ["fitting", "held-out", "real"]
        log("\nWhere recall is lost, targets per verdict (bench/where_lost; fitting and held-out: synthetic scenes and objects "
            "placed in real frames):")
        log("| verdict | " + " | ".join(groups) + " |")
        log("|---|" + "---:|" * len(groups))
        for verdict in WHERE_LOST_VERDICTS:
            counts = [sum(1 for row in lost_rows if row[2] == g and row[3]["verdict"] == verdict) for g in groups]
            if any(counts):
                log(f"| {verdict} | " + " | ".join(str(n) for n in counts) + " |")
        log("| all | " + " | ".join(str(sum(1 for row in lost_rows if row[2] == g)) for g in groups) + " |")
    never = sorted({r["object"] for r in present} - {r["object"] for r in present if r["found"] > 0})
    log("Objects present but never found at 0.7: " + (", ".join(never) or "none"))
    if seed_cases:
        log(f"\nRANSAC seeds {ransac}: {len(differ)} of {seed_cases} cases report different objects at 0.7 "
            f"across the seeds{': ' + ', '.join(differ) if differ else ''}")
    fired = {n: v for n, v in b.set_aside.items() if v}
    log("\nViews set aside or split when an object's own views are prepared: " +
        ("; ".join(f"{n}: {' / '.join(v)}" for n, v in fired.items()) if fired else
         f"none (of {len(b.set_aside)} objects)"))
    log(f"\nwall time {time.time() - t_start:.0f} s; {os.cpu_count()} cores, load {open('/proc/loadavg').read().split()[0]}")
    with open(os.path.join(work, "records.json"), "w") as fh:
        json.dump({"records": recs, "set_aside": b.set_aside, "seeds_differ": differ, "seed_cases": seed_cases}, fh, indent=1)


if __name__ == "__main__":
    main()
