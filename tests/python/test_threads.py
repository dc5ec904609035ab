"""One Recognizer serves several threads: each gets what it would get alone,
as do its objects saved and loaded again.
Arrays of any layout and float dtype give what their contiguous copy gives;
NaN and Inf points are dropped."""
import threading

import numpy as np
import pytest


def summary(found):
    return [(o.name, o.score, o.found_by, o.reported_by, o.T_scene_model.tobytes(), o.position.tobytes(),
             [(i.view, i.score, i.T_scene_model.tobytes()) for i in o.instances]) for o in found]


@pytest.fixture(scope="module")
def scenes(demo_scene):
    points, viewpoint = demo_scene
    # The demo scene, and the same turned about z and moved: another pose.
    c, s = np.cos(0.5), np.sin(0.5)
    turned = points.astype(np.float64) @ np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]]).T + [0.3, -0.2, 0.1]
    return [(points, viewpoint), (turned, np.asarray(viewpoint) + [0.3, -0.2, 0.1])]


@pytest.fixture(scope="module")
def alone(small_recognizer, scenes):
    """Each scene's result, recognised one after the other."""
    return [summary(small_recognizer.recognize(*scene)) for scene in scenes]


def test_two_threads_give_the_results_of_one_after_the_other(small_recognizer, scenes, alone):
    assert all(len(found) >= 1 for found in alone)
    assert alone[0] != alone[1]
    together = [None, None]

    def work(k):
        together[k] = summary(small_recognizer.recognize(*scenes[k]))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert together == alone


def test_strided_and_read_only_arrays_read_like_contiguous_ones(small_recognizer, scenes, alone):
    points, viewpoint = scenes[0]
    reference = alone[0]
    assert points.flags.c_contiguous
    strided = np.empty((len(points), 6), dtype=points.dtype)[:, ::2]
    strided[:] = points
    fortran = np.asfortranarray(points)
    fortran.flags.writeable = False
    assert not strided.flags.c_contiguous and not fortran.flags.c_contiguous
    assert summary(small_recognizer.recognize(strided, viewpoint)) == reference
    assert summary(small_recognizer.recognize(fortran, tuple(viewpoint))) == reference
    assert not np.any(viewpoint)
    assert summary(small_recognizer.recognize(points, (0, 0, 0))) == reference
    # float32 values hold exactly in float64: the same cloud; and in either byte order.
    assert summary(small_recognizer.recognize(points.astype(np.float64), viewpoint)) == reference
    assert summary(small_recognizer.recognize(points.astype(">f8"), np.asarray(viewpoint, dtype=">f8"))) == reference


def test_nan_points_are_dropped_like_in_files(small_recognizer, scenes, alone):
    points, viewpoint = scenes[0]
    holed = np.insert(points, [0, 100, len(points)], [np.nan, 0, 0], axis=0)
    holed[101] = [0, 0, np.inf]  # the row inserted before the 101st point
    assert np.isfinite(holed).all(axis=1).sum() == len(points)
    assert summary(small_recognizer.recognize(holed, viewpoint)) == alone[0]


def test_saved_and_loaded_objects_recognise_alike(small_recognizer, scenes, alone, tmp_path):
    import viewmatch

    small_recognizer.save(tmp_path / "bunny.vmp")
    loaded = viewmatch.Recognizer.load(tmp_path / "bunny.vmp")
    assert loaded.names == small_recognizer.names and loaded.view_count == small_recognizer.view_count == 6
    assert summary(loaded.recognize(*scenes[0])) == alone[0]
    with pytest.raises(ValueError, match="the lengths were fixed when the objects were prepared"):
        viewmatch.Recognizer.load(tmp_path / "bunny.vmp", model_ss=0.01)
