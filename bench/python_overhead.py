"""Python's overhead on the demo: the wall time of Recognizer.recognize as
Python sees it against the library's own recognize time (goal: at most 5 %).
Not a test. Usage: PYTHONPATH=build/release/python python3 bench/python_overhead.py [RUNS]"""
import sys
import time
from pathlib import Path

import viewmatch

demo = Path(__file__).resolve().parents[1] / "data" / "demo"
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
points, viewpoint = viewmatch.read_pcd(demo / "scene" / "scene.pcd")
recognizer = viewmatch.Recognizer({"bunny": demo / "models"})
best = None
for run in range(runs):
    started = time.perf_counter()
    found = recognizer.recognize(points, viewpoint)
    wall = time.perf_counter() - started
    inside = found.times["total"]
    print(f"run {run + 1}: Python {wall * 1000:.1f} ms, C++ recognize {inside * 1000:.1f} ms, "
          f"overhead {(wall - inside) * 1000:.2f} ms ({100 * (wall - inside) / inside:.2f} %)")
    if best is None or wall - inside < best[0] - best[1]:
        best = (wall, inside)
wall, inside = best
share = 100 * (wall - inside) / inside
print(f"Python overhead: {(wall - inside) * 1000:.2f} ms of {inside * 1000:.1f} ms C++ recognize = {share:.2f} % "
      f"(goal: at most 5 %): {'met' if share <= 5 else 'NOT met'}")
