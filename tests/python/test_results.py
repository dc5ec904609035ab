"""Results read as the command line writes them: to_dict() is the JSON
document's object entry, view numbers count through all objects, position and
quaternion are the pose's, and results pickle."""
import json
import pickle
import subprocess

import numpy as np
import pytest

from conftest import BUILD, DEMO, viewmatch

BUNNY_VIEWS = [DEMO / "models" / f"{i}.pcd" for i in range(0, 41, 8)]


def write_view(path, points, viewpoint):
    """An ascii model view file, its viewpoint with every point."""
    header = ("# .PCD v0.7\nVERSION 0.7\nFIELDS x y z vp_x vp_y vp_z\nSIZE 4 4 4 4 4 4\nTYPE F F F F F F\n"
              f"COUNT 1 1 1 1 1 1\nWIDTH {len(points)}\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n"
              f"POINTS {len(points)}\nDATA ascii\n")
    rows = np.hstack([points, np.tile(viewpoint, (len(points), 1))])
    path.write_text(header + "\n".join(" ".join(f"{v:.6f}" for v in row) for row in rows) + "\n")


@pytest.fixture(scope="module")
def two_objects(tmp_path_factory, demo_scene):
    """A bumpy patch the scene does not hold (two views), then six of the
    bunny's: what the command line's JSON and Python say of the bunny, whose
    views are numbered after the patch's."""
    work = tmp_path_factory.mktemp("two_objects")
    rng = np.random.default_rng(7)
    x, y = np.meshgrid(np.arange(-0.05, 0.05, 0.003), np.arange(-0.05, 0.05, 0.003))
    height = sum(rng.uniform(0.002, 0.01) * np.sin(rng.uniform(20, 80) * x + rng.uniform(0, 6))
                 * np.cos(rng.uniform(20, 80) * y + rng.uniform(0, 6)) for _ in range(4))
    patch = np.column_stack([x.ravel(), y.ravel(), height.ravel()])
    (work / "patch").mkdir()
    write_view(work / "patch" / "0.pcd", patch, (0, 0, 0.5))
    write_view(work / "patch" / "1.pcd", patch[patch[:, 0] + patch[:, 1] < 0.03], (0.05, 0, 0.5))
    (work / "bunny.txt").write_text("".join(f"{path}\n" for path in BUNNY_VIEWS))
    subprocess.run([str(BUILD / "src" / "viewmatch"), str(DEMO / "scene" / "scene.pcd"),
                    "--models", f"patch={work / 'patch'}", "--models", f"bunny={work / 'bunny.txt'}",
                    "--robust", "--json", str(work / "out.json")], cwd=work, capture_output=True, check=True)
    document = json.loads((work / "out.json").read_text())
    recognizer = viewmatch.Recognizer({"patch": str(work / "patch"), "bunny": BUNNY_VIEWS})
    return document, recognizer.recognize(*demo_scene)


def test_to_dict_is_the_json_document_s_object_entry(two_objects):
    document, found = two_objects
    assert len(document["objects"]) == len(found) >= 1
    assert [o.to_dict() for o in found] == document["objects"]
    # Plain Python values, as json writes them.
    assert json.loads(json.dumps([o.to_dict() for o in found])) == document["objects"]


def test_views_are_numbered_through_all_objects(two_objects):
    document, found = two_objects
    patch_views = 2
    assert found and all(o.name == "bunny" for o in found)
    for obj in found:
        assert min(obj.reported_by) >= patch_views and max(obj.reported_by) < patch_views + len(BUNNY_VIEWS)
        assert obj.best_view in obj.reported_by and set(obj.found_by) <= set(obj.reported_by)
        assert sorted({i.view for i in obj.instances}) == obj.reported_by
        for instance in obj.instances:
            # The view's number names the view's file, as the document's view entries do.
            assert instance.view_name == str(BUNNY_VIEWS[instance.view - patch_views])
            assert document["views"][instance.view]["file"] == instance.view_name


def test_position_and_quaternion_are_the_pose_s(demo_found):
    assert len(demo_found) >= 1
    for obj in demo_found:
        T = obj.T_scene_model
        assert np.array_equal(obj.position, T[:3, 3])
        x, y, z, w = obj.quaternion
        assert w >= 0 and abs(np.linalg.norm(obj.quaternion) - 1) < 1e-12
        rotation = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                             [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                             [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
        assert np.abs(rotation - T[:3, :3]).max() < 1e-6
        # The centre of the object's surface is another point than its frame's origin.
        assert obj.centre.shape == (3,) and not np.allclose(obj.centre, obj.position, atol=1e-3)


def test_results_pickle_round_trip(demo_found):
    assert len(demo_found) >= 1
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        again = pickle.loads(pickle.dumps(demo_found, protocol=protocol))
        assert type(again) is viewmatch.Recognition and again.times == demo_found.times
        assert [o.to_dict() for o in again] == [o.to_dict() for o in demo_found]
        for a, b in zip(again, demo_found):
            for field in ("T_scene_model", "position", "quaternion", "centre"):
                assert np.array_equal(getattr(a, field), getattr(b, field)), field
            assert [pickle.dumps(i) for i in a.instances] == [pickle.dumps(i) for i in b.instances]
            assert [(i.view, i.view_name, i.score, i.fitness, i.rms, i.from_object) for i in a.instances] == \
                   [(i.view, i.view_name, i.score, i.fitness, i.rms, i.from_object) for i in b.instances]


@pytest.mark.parametrize("state, message", [
    ((), "expected a tuple of 13 items"),
    ((b"x", np.eye(3), np.zeros(3), np.zeros(3), np.zeros(4), 1.0, 0, [0], [0], [0], [], {}, 0), "T_scene_model: expected shape"),
    ((b"x", np.eye(4), np.zeros(4), np.zeros(3), np.zeros(4), 1.0, 0, [0], [0], [0], [], {}, 0), "position: expected shape"),
    ((b"x", np.eye(4), np.zeros(3), np.zeros(3), np.zeros(4), 1.0, 0, [0], [0], [0], [(0,)], {}, 0), "expected a tuple of 7"),
])
def test_a_damaged_pickle_is_refused_with_its_reason(state, message):
    obj = viewmatch.FoundObject.__new__(viewmatch.FoundObject)
    with pytest.raises(ValueError, match=message):
        obj.__setstate__(state)


def test_version_is_the_command_line_s():
    run = subprocess.run([str(BUILD / "src" / "viewmatch"), "--version"], capture_output=True, text=True, check=True)
    assert run.stdout == f"viewmatch {viewmatch.__version__}\n"
    assert viewmatch.__version__.count(".") == 2
