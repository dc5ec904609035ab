"""Wrong input raises ValueError (OSError for files) saying why; nothing
crashes and nothing returns an empty result in silence."""
import re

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
    ("negative seed", lambda t: make(seed=-1), ValueError, "seed: expected an int from 0 to 1000000, got -1"),
    ("seed 2**64", lambda t: make(seed=2**64), ValueError,
     "seed: expected an int from 0 to 1000000, got 18446744073709551616"),
    ("seed past the command line's", lambda t: make(seed=1000001), ValueError, "seed: expected an int from 0 to 1000000"),
    ("seed a float", lambda t: make(seed=4.0), ValueError, "seed: expected an int from 0 to 1000000, got float"),
    ("seed a bool", lambda t: make(seed=True), ValueError, "seed: expected an int"),
    ("search_views negative", lambda t: make(search_views=-1), ValueError, "search_views: expected a whole number"),
    ("voted_poses a fraction", lambda t: make(voted_poses=2.5), ValueError, "voted_poses: expected a whole number"),
    ("level_ratio below one", lambda t: make(level_ratio=0.5), ValueError, "level_ratio: expected a number from 1 to 4"),
    ("level_ratio nan", lambda t: make(level_ratio=float("nan")), ValueError, "level_ratio: expected a number from 1 to 4"),
    ("workspace one corner", lambda t: make(workspace=(0, 0, 0)), ValueError,
     "^workspace: expected \\(\\(xmin, ymin, zmin\\), \\(xmax, ymax, zmax\\)\\), got \\(0, 0, 0\\)$"),
    ("workspace corners of two", lambda t: make(workspace=((0, 0), (1, 1))), ValueError,
     "^workspace: expected \\(\\(xmin, ymin, zmin\\), \\(xmax, ymax, zmax\\)\\), got \\(\\(0, 0\\), \\(1, 1\\)\\)$"),
    ("workspace a str", lambda t: make(workspace="0,0,0,1,1,1"), ValueError, "^workspace: expected \\(\\(xmin"),
    ("workspace of a word", lambda t: make(workspace=((0, 0, "a"), (1, 1, 1))), ValueError,
     "^workspace: expected a number, got str$"),
    ("workspace NaN", lambda t: make(workspace=((0, 0, np.nan), (1, 1, 1))), ValueError,
     "^workspace: its corners must be finite numbers$"),
    ("workspace least above greatest", lambda t: make(workspace=np.array([[0, 2, 0], [1, 1, 1]])), ValueError,
     "^workspace: its least y is above its greatest y$"),
    ("load with a box that is none",
     lambda t: (make().save(t / "s.vmp"), viewmatch.Recognizer.load(t / "s.vmp", workspace=((0, 0, 2), (1, 1, 1)))),
     ValueError, "^workspace: its least z is above its greatest z$"),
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
    ("save to an empty name", lambda t: make().save(""), ValueError, "^path: the file name is empty$"),
    ("save to an empty bytes name", lambda t: make().save(b""), ValueError, "^path: the file name is empty$"),
    ("load an empty name", lambda t: viewmatch.Recognizer.load(""), ValueError, "^path: the file name is empty$"),
    ("read an empty name", lambda t: viewmatch.read_pcd(""), ValueError, "^path: the file name is empty$"),
    ("a name with a NUL", lambda t: make().save(b"a\0b"), ValueError, "path: the file name holds a NUL byte"),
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


@pytest.mark.parametrize("order", [">f4", ">f8"])
def test_big_endian_arrays_read_as_their_values(order, tmp_path):
    """The same values in either byte order: the same prepared object, byte
    for byte."""
    native = np.ascontiguousarray(GOOD, dtype=order.replace(">", "<"))
    make({"thing": [(native, ORIGIN)]}).save(tmp_path / "native.vmp")
    make({"thing": [(GOOD.astype(order), ORIGIN.astype(">f8"))]}).save(tmp_path / "swapped.vmp")
    assert (tmp_path / "native.vmp").read_bytes() == (tmp_path / "swapped.vmp").read_bytes()


# What load()'s docstring says of each option: the lengths and cg_thresh were
# fixed by the file (None only), the others apply.
LOAD_OPTIONS = [
    ("model_ss", 0.01, False), ("scene_ss", 0.01, False), ("descr_rad", 0.05, False), ("rf_rad", 0.02, False),
    ("cg_size", 0.01, False), ("cg_thresh", 5, False),
    ("model_ss", None, True), ("cg_thresh", None, True),
    ("min_score", 0.5, True), ("min_views", 2, True), ("seed", 7, True), ("search_views", 0, True), ("voted_poses", 0, True),
    ("r", True, True), ("level_ratio", 1.4, True),
    ("workspace", ((-1, -1, -1), (1, 1, 1)), True),
]


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    path = tmp_path_factory.mktemp("saved") / "thing.vmp"
    make().save(path)
    return path


@pytest.mark.parametrize("option, value, takes", LOAD_OPTIONS)
def test_load_takes_the_options_its_docstring_says(option, value, takes, saved):
    doc = viewmatch.Recognizer.load.__doc__
    assert option in doc
    if takes:
        assert viewmatch.Recognizer.load(saved, **{option: value}).names == ["thing"]
    else:
        with pytest.raises(ValueError, match="the lengths were fixed when the objects were prepared"):
            viewmatch.Recognizer.load(saved, **{option: value})


def fnv1a(data):
    h = 14695981039346656037
    for byte in data:
        h = ((h ^ byte) * 1099511628211) % 2**64
    return h


# Where AutoRadii's fields lie in a file of one object named "thing": the
# header (20 bytes), the object count (8), the name's length (8) and bytes (5).
RADII_AT = 20 + 8 + 8 + 5
HOSTILE = [
    # field, offset in the radii, format, the recipe's value, hostile value, reason
    ("icp_iterations", 112, "<i", 30, 2**31 - 1, "icp_iterations is 2147483647, above 300 (the most a run is allowed)"),
    ("ransac_iterations", 84, "<i", 3000, 10**9, "ransac_iterations is 1000000000, above 30000 (the most a run is allowed)"),
    ("max_hypotheses", 92, "<i", 4, 0, "max_hypotheses is 0, below 1"),
    ("matches_per_keypoint", 48, "<i", 5, 2**20, "matches_per_keypoint is 1048576, above 50 (the most a run is allowed)"),
    ("min_visible_fit", 132, "<d", 0.93, float("nan"), "min_visible_fit is nan, outside 0 to 1"),
]


@pytest.mark.parametrize("field, at, form, recipe, value, reason", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_load_refuses_an_intact_file_with_a_hostile_field(field, at, form, recipe, value, reason, saved, tmp_path):
    import struct

    data = bytearray(saved.read_bytes())
    at += RADII_AT
    assert struct.unpack_from(form, data, at)[0] == recipe, f"{field} is not where the test looks"
    struct.pack_into(form, data, at, value)
    struct.pack_into("<Q", data, len(data) - 8, fnv1a(data[:-8]))  # sealed again: only the field is wrong
    edited = tmp_path / "edited.vmp"
    edited.write_bytes(bytes(data))
    with pytest.raises(OSError, match=f"^{re.escape(f'{edited}: {reason} (object 1)')}$"):
        viewmatch.Recognizer.load(edited)
