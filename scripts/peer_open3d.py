#!/usr/bin/python3
"""The peer we compare the robust mode with: Open3D's global registration.

    peer_open3d.py SCENE.pcd MODEL_DIR [--voxel V] [--views N] [--seed S] > report.txt

For each model view MODEL_DIR/0.pcd, 1.pcd, ...: FPFH features on voxel-sampled
clouds (normals within 2 voxels, FPFH within 5), RANSAC on feature matches
(mutual filter, edge-length 0.9 and 1.5-voxel distance checkers), then
point-to-plane ICP. A pose is kept when ICP's fitness (the share of the view's
points within 1.5 voxels of the scene) is at least 0.5; the scene points it
explains are then taken out and RANSAC runs again for another instance, until
one fails. Prints viewmatch's console report (what viewmatch-eval reads).
"""
import os
import sys
import time

import numpy as np
import open3d as o3d

from pcd_points import read_pcd

reg = o3d.pipelines.registration


def prepare(xyz, voxel, camera):
    pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(xyz))
    down = pc.voxel_down_sample(voxel)
    down.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=2 * voxel, max_nn=30))
    down.orient_normals_towards_camera_location(camera)
    fpfh = reg.compute_fpfh_feature(down, o3d.geometry.KDTreeSearchParamHybrid(radius=5 * voxel, max_nn=100))
    return down, fpfh


def subset(cloud, fpfh, keep):
    idx = np.flatnonzero(keep)
    part = cloud.select_by_index(idx.tolist())
    feature = reg.Feature()
    feature.data = np.ascontiguousarray(np.asarray(fpfh.data)[:, idx])
    return part, feature


def format_instance(i, count, T):
    f = lambda v: float(np.float32(v))
    R, t = T[:3, :3], T[:3, 3]
    rows = [tuple(f(R[r, c]) for c in range(3)) for r in range(3)]
    return ("\n    Instance %d:\n        Correspondences belonging to this instance: %d\n\n"
            "            | %6.3f %6.3f %6.3f | \n        R = | %6.3f %6.3f %6.3f | \n"
            "            | %6.3f %6.3f %6.3f | \n\n        t = < %0.3f, %0.3f, %0.3f >\n") % (
        (i, count) + rows[0] + rows[1] + rows[2] + (f(t[0]), f(t[1]), f(t[2])))


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    scene_path, model_dir = args[0], args[1]
    opts = dict(zip(args[2::2], args[3::2]))
    voxel = float(opts.get("--voxel", 0.005))
    max_views = int(opts.get("--views", 1000))
    o3d.utility.random.seed(int(opts.get("--seed", 1)))
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)

    start = time.time()
    # Open3D's own reader for the scene (it has no viewpoints to keep), in C++.
    scene_xyz = np.asarray(o3d.io.read_point_cloud(scene_path).points)
    scene_xyz = scene_xyz[np.isfinite(scene_xyz).all(axis=1)]
    # viewmatch-scene's clouds are in the sensor's frame: the camera is at the origin.
    scene, scene_fpfh = prepare(scene_xyz, voxel, np.zeros(3))
    distance = 1.5 * voxel
    checkers = [reg.CorrespondenceCheckerBasedOnEdgeLength(0.9), reg.CorrespondenceCheckerBasedOnDistance(distance)]
    criteria = reg.RANSACConvergenceCriteria(100000, 0.999)
    icp_criteria = reg.ICPConvergenceCriteria(max_iteration=30)

    out = []
    view = 0
    while view < max_views and os.path.exists(os.path.join(model_dir, "%d.pcd" % view)):
        xyz, vp = read_pcd(os.path.join(model_dir, "%d.pcd" % view))
        model, model_fpfh = prepare(xyz, voxel, vp if vp is not None else np.zeros(3))
        out.append("Analysing for model view %d\n" % view)
        remaining = np.ones(len(scene.points), dtype=bool)
        found = []
        # At most ten instances of one view: a safeguard, scenes here hold two.
        while len(found) < 10 and remaining.sum() >= max(3, len(model.points) // 2) and len(model.points) >= 3:
            target, target_fpfh = subset(scene, scene_fpfh, remaining)
            ransac = reg.registration_ransac_based_on_feature_matching(
                model, target, model_fpfh, target_fpfh, True, distance,
                reg.TransformationEstimationPointToPoint(False), 3, checkers, criteria)
            icp = reg.registration_icp(model, target, distance, ransac.transformation,
                                       reg.TransformationEstimationPointToPlane(), icp_criteria)
            if icp.fitness < 0.5:
                break
            found.append((len(icp.correspondence_set), np.asarray(icp.transformation)))
            # Take out the scene points this instance explains, then look again.
            moved = o3d.geometry.PointCloud(model).transform(icp.transformation)
            remaining &= np.asarray(scene.compute_point_cloud_distance(moved)) > distance
        out.append("Model instances found: %d\n" % len(found))
        for i, (count, T) in enumerate(found):
            out.append(format_instance(i + 1, count, T))
        view += 1
    sys.stdout.write("".join(out))
    sys.stderr.write("peer: %d views, %.1f s\n" % (view, time.time() - start))


if __name__ == "__main__":
    main()
