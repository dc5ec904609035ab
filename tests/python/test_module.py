"""The package: documented, its stub in step with it, and importable from
where cmake --install puts it, in a fresh interpreter."""
import ast
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

import viewmatch
from conftest import BUILD, DEMO, ROOT

PUBLIC_CLASSES = ["Recognizer", "FoundObject", "Instance", "Recognition"]


def test_every_public_name_has_a_docstring():
    names = viewmatch.__all__
    assert sorted(names) == sorted(PUBLIC_CLASSES + ["read_pcd", "depth_to_points"])
    for name in names:
        thing = getattr(viewmatch, name)
        assert thing.__doc__ and len(thing.__doc__.strip()) > 20, name
    for cls in ("Recognizer", "FoundObject", "Instance"):
        for member in dir(getattr(viewmatch, cls)):
            if not member.startswith("_"):
                assert getattr(getattr(viewmatch, cls), member).__doc__, f"{cls}.{member}"
    for option in ("model_ss", "scene_ss", "descr_rad", "rf_rad", "cg_size", "cg_thresh", "min_score", "min_views",
                   "seed", "search_views", "voted_poses", "level_ratio", "workspace", "--min-score", "--min-views", "--seed",
                   "--search-views", "--voted-poses", "--level-ratio",
                   "--workspace", "-r"):
        assert option in viewmatch.Recognizer.__doc__


def test_stub_names_every_public_member():
    stub = ast.parse((ROOT / "python" / "viewmatch" / "_viewmatch.pyi").read_text())
    declared = {node.name: {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
                for node in stub.body if isinstance(node, ast.ClassDef)}
    functions = {node.name for node in stub.body if isinstance(node, ast.FunctionDef)}
    assert functions == {"read_pcd", "depth_to_points"}
    for cls in ("Recognizer", "FoundObject", "Instance"):
        public = {m for m in dir(getattr(viewmatch, cls)) if not m.startswith("_")}
        assert declared[cls] - {"__init__"} == public, cls


def test_imports_from_the_installed_location(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--component", "python", "--prefix", str(prefix)],
                   check=True, capture_output=True)
    packages = sorted(prefix.glob("lib/python3*/*-packages"))
    assert len(packages) == 1
    assert (packages[0] / "viewmatch" / "_viewmatch.pyi").is_file()
    assert (packages[0] / "viewmatch" / "py.typed").is_file()
    environment = dict(os.environ, PYTHONPATH=str(packages[0]))
    code = ("import sys, viewmatch; points, viewpoint = viewmatch.read_pcd(sys.argv[1]); "
            "print(viewmatch.__file__); print(points.shape[0])")
    run = subprocess.run([sys.executable, "-c", code, str(DEMO / "models" / "0.pcd")], cwd=tmp_path,
                         env=environment, capture_output=True, text=True, check=True)
    where, count = run.stdout.split()
    assert Path(where).resolve().parent == (packages[0] / "viewmatch").resolve()
    assert int(count) == len(viewmatch.read_pcd(DEMO / "models" / "0.pcd")[0]) > 0


def test_read_pcd_gives_float32_points_and_the_view_s_viewpoint(bunny_view, demo_scene):
    points, viewpoint = bunny_view
    assert points.dtype == np.float32 and points.ndim == 2 and points.shape[1] == 3 and len(points) > 100
    assert viewpoint.shape == (3,) and np.linalg.norm(viewpoint) > 0.1  # the view's vp_x, vp_y, vp_z
    assert np.allclose(demo_scene[1], 0)  # the scene's header VIEWPOINT
