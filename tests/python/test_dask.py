"""examples/dask_batch.py: scenes recognised on a local cluster of two worker
processes give the objects one process gives."""
import importlib
import sys

import numpy as np
import pytest

from conftest import DEMO, ROOT, viewmatch

distributed = pytest.importorskip("distributed")


def write_scene(path, points, viewpoint):
    header = ("# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n"
              f"WIDTH {len(points)}\nHEIGHT 1\nVIEWPOINT {' '.join(map(str, viewpoint))} 1 0 0 0\n"
              f"POINTS {len(points)}\nDATA ascii\n")
    path.write_text(header + "\n".join(f"{x:.6f} {y:.6f} {z:.6f}" for x, y, z in points) + "\n")


@pytest.fixture(scope="module")
def dask_batch():
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        yield importlib.import_module("dask_batch")
    finally:
        sys.path.remove(str(ROOT / "examples"))
        sys.modules.pop("dask_batch", None)


@pytest.fixture(scope="module")
def scenes(tmp_path_factory, demo_scene):
    """The demo scene, the same turned about z and moved, and its half with x < 0."""
    work = tmp_path_factory.mktemp("scenes")
    points, viewpoint = demo_scene
    c, s = np.cos(0.5), np.sin(0.5)
    turned = points.astype(np.float64) @ np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]]).T + [0.3, -0.2, 0.1]
    write_scene(work / "turned.pcd", turned, np.asarray(viewpoint) + [0.3, -0.2, 0.1])
    write_scene(work / "half.pcd", points[points[:, 0] < 0], viewpoint)
    return [DEMO / "scene" / "scene.pcd", work / "turned.pcd", work / "half.pcd"]


# Debian 12's distributed on its tornado.
@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_two_worker_processes_find_what_one_process_finds(dask_batch, small_recognizer, scenes, tmp_path):
    prepared = tmp_path / "bunny.vmp"
    small_recognizer.save(prepared)
    alone = viewmatch.Recognizer.load(prepared)
    expected = {str(scene): [o.to_dict() for o in alone.recognize(*viewmatch.read_pcd(scene))] for scene in scenes}
    assert all(expected.values())
    assert len({str(objects) for objects in expected.values()}) == len(scenes)

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        results = dask_batch.recognize_scenes(client, prepared, scenes)
        # Each worker loaded the objects once, and each is a process of its own.
        loaded = client.run(lambda dask_worker: dask_worker.plugins[dask_batch.PLUGIN].recognizer is not None)
        pids = client.run(lambda: __import__("os").getpid())
    assert list(results) == [str(scene) for scene in scenes]
    assert results == expected
    assert len(loaded) == 2 and all(loaded.values())
    assert len(set(pids.values())) == 2


def test_a_damaged_prepared_file_is_refused_before_any_worker_gets_it(dask_batch, tmp_path, scenes):
    damaged = tmp_path / "damaged.vmp"
    damaged.write_bytes(b"not prepared objects")
    with pytest.raises(OSError, match="damaged.vmp"):
        dask_batch.recognize_scenes(None, damaged, scenes)
