"""Wrong input raises ValueError (OSError for files) saying why; nothing
crashes and nothing returns an empty result in silence."""
import numpy as np
import pytest

import viewmatch
from conftest import DEMO

GOOD = np.random.default_rng(1).random((50, 3)).astype(np.float32) * 0.1
ORIGIN = np.zeros(3)


def make(objects=None, **options):
    return viewmatch.Recognizer({"thing": [(GOOD, ORIGIN)]} if objects is None else objects, **options)


def with_nan_row(points):
    points = points.copy()
    points[:] = np.nan
    return points


def write(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    return path


CONSTRUCTION = [
    ("objects not a mapping", lambda t: make([GOOD]), ValueError, "expected a mapping"),
    ("unknown option", lambda t: make(min_scroe=0.5), ValueError, "unknown option 'min_scroe'"),
    ("option with '-'", lambda t: make(**{"min-score": 0.5}), ValueError, "unknown option 'min-score'"),
    ("min_score above 1", lambda t: make(min_score=1.5), ValueError, "min_score: expected a number from 0 to 1"),
    ("negative length", lambda t: make(model_ss=-0.01), ValueError, "model_ss: expected a positive finite length"),
    ("length not a number", lambda t: make(descr_rad="big"), ValueError, "descr_rad: expected a number"),
    ("min_views 0", lambda t: make(min_views=0), ValueError, "min_views: expected a whole number"),
    ("min_views not whole", lambda t: make(min_views=1.5), ValueError, "min_views: expected a whole number"),
    ("r not a bool", lambda t: make(r="yes"), ValueError, "r: expected True or False"),
    ("negative seed", lambda t: make(seed=-1), ValueError, "seed: expected an int from 0"),
    ("seed a bool", lambda t: make(seed=True), ValueError, "seed: expected an int"),
    ("search_views negative", lambda t: make(search_views=-1), ValueError, "search_views: expected a whole number"),
    ("views not a list", lambda t: make({"thing": GOOD}), ValueError, "thing: expected a path or a list of views"),
    ("view neither pair nor path", lambda t: make({"thing": [5]}), ValueError,
     "thing view 0: expected a \\(points, viewpoint\\) pair or a path"),
    ("points (N, 2)", lambda t: make({"thing": [(GOOD[:, :2], ORIGIN)]}), ValueError,
     "thing view 0: expected an \\(N, 3\\) array of points, got shape \\(50, 2\\)"),
    ("points of ints", lambda t: make({"thing": [(GOOD.astype(np.int64), ORIGIN)]}), ValueError,
     "expected float32 or float64 values, got dtype int64"),
    ("empty points", lambda t: make({"thing": [(np.zeros((0, 3)), ORIGIN)]}), ValueError, "thing view 0: holds no point"),
    ("only NaN points", lambda t: make({"thing": [(with_nan_row(GOOD), ORIGIN)]}), ValueError,
     "thing view 0: holds no finite point"),
    ("coordinate beyond 1e18", lambda t: make({"thing": [(np.vstack([GOOD, [[2e18, 0, 0]]]), ORIGIN)]}), ValueError,
     "point 50 has a coordinate of 2e\\+18"),
    ("two points", lambda t: make({"thing": [(GOOD[:2], ORIGIN)]}), ValueError, "2 finite points, at least 3"),
    ("viewpoint (2,)", lambda t: make({"thing": [(GOOD, np.zeros(2))]}), ValueError,
     "viewpoint of shape \\(3,\\) or \\(50, 3\\), got shape \\(2,\\)"),
    ("viewpoint of str", lambda t: make({"thing": [(GOOD, ["a", "b", "c"])]}), ValueError,
     "thing view 0: viewpoint: expected float32 or float64 values, got dtype <U1"),
    ("name not a str", lambda t: make({3: [(GOOD, ORIGIN)]}), ValueError, "names must be str"),
    ("viewpoint NaN", lambda t: make({"thing": [(GOOD, np.array([np.nan, 0, 0]))]}), ValueError,
     "the viewpoint is not finite"),
    ("unnamed object", lambda t: make({"": [(GOOD, ORIGIN)]}), ValueError, "has no name"),
    ("no object", lambda t: make({}), ValueError, "no object to look for"),
    ("missing folder", lambda t: make({"thing": str(t / "nowhere")}), OSError, "nowhere: cannot open it"),
    ("missing view file", lambda t: make({"thing": [t / "nowhere.pcd"]}), OSError, "nowhere.pcd: "),
    ("damaged view file", lambda t: make({"thing": [write(t, "bad.pcd", b"# .PCD v0.7\nFIELDS x y\n")]}), OSError,
     "bad.pcd: "),
    ("load a missing file", lambda t: viewmatch.Recognizer.load(t / "nothing.vmp"), OSError, "nothing.vmp"),
]


@pytest.mark.parametrize("case", CONSTRUCTION, ids=[c[0] for c in CONSTRUCTION])
def test_construction_refuses(case, tmp_path):
    _, call, error, message = case
    with pytest.raises(error, match=message):
        call(tmp_path)


SCENES = [
    ("scene (N, 4)", lambda p, vp: (np.hstack([p, p[:, :1]]), vp), "expected an \\(N, 3\\) array of points, got shape"),
    ("scene 1-D", lambda p, vp: (p.ravel(), vp), "got shape \\(104823,\\)"),
    ("scene float16", lambda p, vp: (p.astype(np.float16), vp), "got dtype float16"),
    ("scene empty", lambda p, vp: (p[:0], vp), "points: holds no point"),
    ("scene all Inf", lambda p, vp: (np.full_like(p, np.inf), vp), "points: holds no finite point"),
    ("viewpoint per point", lambda p, vp: (p, np.zeros_like(p)), "viewpoint of shape \\(3,\\), got shape"),
    ("viewpoint Inf", lambda p, vp: (p, np.array([0, np.inf, 0])), "sensor origin is not finite"),
    ("scene in millimetres", lambda p, vp: (p * 1000, vp), "scene spacing .* apart\\): same unit\\?"),
]


@pytest.mark.parametrize("case", SCENES, ids=[c[0] for c in SCENES])
def test_recognize_refuses(case, small_recognizer, demo_scene):
    _, change, message = case
    with pytest.raises(ValueError, match=message):
        small_recognizer.recognize(*change(*demo_scene))


READS = [
    ("missing", lambda t: t / "none.pcd", "none.pcd: "),
    ("a folder", lambda t: t, "a directory, not a PCD file"),
    ("not a PCD file", lambda t: write(t, "text.pcd", b"hello\n"), "text.pcd: "),
    ("truncated data", lambda t: write(t, "short.pcd", (DEMO / "models" / "0.pcd").read_bytes()[:400]), "short.pcd: "),
]


@pytest.mark.parametrize("case", READS, ids=[c[0] for c in READS])
def test_read_pcd_refuses(case, tmp_path):
    _, path, message = case
    with pytest.raises(OSError, match=message) as raised:
        viewmatch.read_pcd(path(tmp_path))
    assert str(raised.value)
