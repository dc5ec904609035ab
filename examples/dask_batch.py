#!/usr/bin/env python3
"""Recognises a folder of scenes on a Dask cluster.

    python3 examples/dask_batch.py objects.vmp captures/                 # a local cluster
    python3 examples/dask_batch.py objects.vmp captures/ --scheduler tcp://host:8786

objects.vmp is a prepared objects file (viewmatch --save-prepared, or
Recognizer.save). Its bytes travel with a worker plugin: each worker, and each
worker that joins later, gets them once, writes them to its own folder and
loads one Recognizer, kept for every scene it is given (preparing objects
again per scene would cost more than recognising). The scenes are read by the
workers from their paths: on a cluster of several machines the folder must be
on storage every worker sees (NFS, a mounted bucket). The workers need
viewmatch installed (pip install . or cmake --install); this file itself
travels with the tasks.

Prints one JSON document: each scene's path and its objects, each as the
command line's --json document holds it (FoundObject.to_dict()).
"""
import argparse
import json
import os
import sys
import uuid
from pathlib import Path

import cloudpickle
from distributed import Client, LocalCluster, WorkerPlugin, get_worker

import viewmatch

PLUGIN = "viewmatch-recognizer"

# Workers need not have this file: its plugin and task travel by value.
if __name__ != "__main__":
    cloudpickle.register_pickle_by_value(sys.modules[__name__])


class RecognizerPlugin(WorkerPlugin):
    """The prepared objects, shipped to each worker once and loaded there
    once: the worker's Recognizer serves all its tasks (its threads too:
    recognize() releases the interpreter lock and may run concurrently)."""

    def __init__(self, prepared, options=None):
        self.data = Path(prepared).read_bytes()
        self.options = dict(options or {})
        self.recognizer = None

    def setup(self, worker):
        # A name of its own: two runs with different objects on one worker
        # must not read each other's file.
        path = Path(worker.local_directory) / f"viewmatch-{uuid.uuid4().hex}.vmp"
        path.write_bytes(self.data)
        self.recognizer = viewmatch.Recognizer.load(path, **self.options)
        self.data = b""  # loaded: the worker keeps the Recognizer, not the bytes


def recognize_scene(scene):
    """One scene on the worker that runs it: its objects as dictionaries
    (plain values: they travel back to the client and json.dumps takes them)."""
    recognizer = get_worker().plugins[PLUGIN].recognizer
    points, viewpoint = viewmatch.read_pcd(scene)
    return [found.to_dict() for found in recognizer.recognize(points, viewpoint)]


def recognize_scenes(client, prepared, scenes, **options):
    """Each scene's objects, {scene: [object dict, ...]} in the scenes' order.
    `options` are Recognizer.load's (min_score, min_views, seed, search_views)."""
    scenes = [os.fspath(scene) for scene in scenes]
    # Read here first: a damaged file or a wrong option is said once, by the
    # client, rather than by every worker.
    viewmatch.Recognizer.load(prepared, **options)
    client.register_worker_plugin(RecognizerPlugin(prepared, options), name=PLUGIN)
    # pure=False: a scene listed twice is still recognised (and reported) twice.
    futures = client.map(recognize_scene, scenes, pure=False)
    return dict(zip(scenes, client.gather(futures)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("prepared", help="prepared objects file (viewmatch --save-prepared, Recognizer.save)")
    parser.add_argument("scenes", help="folder of scenes: its *.pcd files")
    parser.add_argument("--scheduler", help="a running cluster's scheduler address (default: a local cluster)")
    parser.add_argument("--workers", type=int, default=2, help="local cluster: worker processes (2)")
    parser.add_argument("--min-score", type=float, help="as viewmatch --min-score")
    args = parser.parse_args(argv)
    scenes = sorted(Path(args.scenes).glob("*.pcd"))
    if not scenes:
        parser.error(f"scenes: {args.scenes} holds no .pcd file")
    if not Path(args.prepared).is_file():
        parser.error(f"prepared: {args.prepared} is not a file")
    options = {} if args.min_score is None else {"min_score": args.min_score}
    if args.scheduler:
        with Client(args.scheduler) as client:
            results = recognize_scenes(client, args.prepared, scenes, **options)
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            results = recognize_scenes(client, args.prepared, scenes, **options)
    json.dump([{"scene": scene, "objects": objects} for scene, objects in results.items()], sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
