"""The demo recognised from Python gives what the command line prints."""
import re
import subprocess

import numpy as np
import pytest

from conftest import BUILD, DEMO, viewmatch

OBJECT_LINE = re.compile(
    r"^Object (\d+): score=(\S+) views=(\S+) found_by=(\d+) reported_by=(\d+) object=(\S+) T_scene_model=(\S+)$")


def command_line_objects():
    run = subprocess.run([str(BUILD / "src" / "viewmatch"), "scene.pcd", "--md", "../models", "--robust"],
                         cwd=DEMO / "scene", capture_output=True, text=True, check=True)
    return [OBJECT_LINE.match(line).groups() for line in run.stdout.splitlines() if OBJECT_LINE.match(line)]


def test_demo_objects_and_poses_match_the_command_line(demo_found):
    printed = command_line_objects()
    found = demo_found
    assert len(printed) == 2
    assert len(found) == len(printed)
    for k, (obj, line) in enumerate(zip(found, printed)):
        number, score, views, found_by, reported_by, name, pose = line
        assert int(number) == k + 1
        assert obj.name == name
        assert f"{obj.score:.3f}" == score
        assert ",".join(map(str, obj.views)) == views
        assert len(obj.found_by) == int(found_by)
        assert len(obj.reported_by) == int(reported_by)
        assert obj.T_scene_model.shape == (4, 4) and obj.T_scene_model.dtype == np.float64
        # The command line prints the pose as floats to nine significant digits.
        assert [f"{v:.9g}" for v in obj.T_scene_model.astype(np.float32).ravel()] == pose.split(",")


def test_result_parts_agree(demo_found):
    found = demo_found
    assert isinstance(found, list) and found.times["total"] > 0
    for obj in found:
        reporting = sorted({i.view for i in obj.instances})
        assert reporting == obj.reported_by
        assert set(obj.found_by) <= set(obj.reported_by)
        assert obj.best_view in obj.reported_by
        assert all(not i.from_object for i in obj.instances if i.view in obj.found_by)
        assert obj.position.shape == (3,)


def test_search_views_chooses_the_views_that_find(demo_scene):
    """Three of six views search: only they find, the others still report, and
    every view searching finds the same object."""
    views = [DEMO / "models" / f"{i}.pcd" for i in range(0, 41, 8)]
    every = viewmatch.Recognizer({"bunny": views}, search_views=0).recognize(*demo_scene)
    three = viewmatch.Recognizer({"bunny": views}, search_views=3).recognize(*demo_scene)
    assert len(every) == len(three) >= 1
    finders = {v for obj in three for v in obj.found_by}
    reporters = {v for obj in three for v in obj.reported_by}
    assert 1 <= len(finders) <= 3 < len(reporters)
    assert len({v for obj in every for v in obj.found_by}) > 3
    for a, b in zip(every, three):
        assert np.abs(a.T_scene_model[:3, 3] - b.T_scene_model[:3, 3]).max() < 0.002


def test_a_workspace_searches_only_the_points_inside_it(demo_scene, demo_found):
    """A box around the first bunny, in the scene's frame: only that bunny is
    found, where the whole scene has it, from the points inside the box; a box
    holding none of the points finds nothing and says so."""
    points, viewpoint = demo_scene
    first, second = (found.centre for found in demo_found)
    axis = int(np.argmax(np.abs(first - second)))  # the two lie farthest apart along it
    low, high = np.full(3, -10.0), np.full(3, 10.0)
    middle = (first[axis] + second[axis]) / 2
    if first[axis] < second[axis]:
        high[axis] = middle
    else:
        low[axis] = middle
    views = {"models": str(DEMO / "models")}
    found = viewmatch.Recognizer(views, workspace=(tuple(low), tuple(high))).recognize(points, viewpoint)
    inside = np.all((points >= low) & (points <= high), axis=1)
    assert 0 < inside.sum() < len(points)
    assert found.scene_points == inside.sum()
    assert [obj.name for obj in found] == ["models"]
    assert np.abs(found[0].T_scene_model - demo_found[0].T_scene_model).max() < 0.01

    with pytest.warns(UserWarning, match=f"^the workspace holds none of the scene's {len(points)} points$"):
        empty = viewmatch.Recognizer(views, workspace=((5, 5, 5), (6, 6, 6))).recognize(points, viewpoint)
    assert list(empty) == [] and empty.scene_points == 0
