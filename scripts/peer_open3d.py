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

reg = o3d.pipelines.registration


def lzf_decompress(data, size):
    out = bytearray()
    i = 0
    while i < len(data) and len(out) < size:
        ctrl = data[i]
        i += 1
        if ctrl < 32:  # a literal run
            out += data[i:i + ctrl + 1]
            i += ctrl + 1
        else:  # a back reference
            length = ctrl >> 5
            ref = len(out) - ((ctrl & 0x1F) << 8) - 1
            if length == 7:
                length += data[i]
                i += 1
            ref -= data[i]
            i += 1
            for _ in range(length + 2):
                out.append(out[ref])
                ref += 1
    return bytes(out)


def read_pcd(path):
    """x y z (and the mean of vp_x vp_y vp_z when present) of a PCD file."""
    with open(path, "rb") as f:
        header = {}
        while True:
            line = f.readline().decode("ascii", "replace").strip()
            if not line or line.startswith("#"):
                continue
            key, _, value = line.partition(" ")
            header[key.upper()] = value.split()
            if key.upper() == "DATA":
                break
        fields = header["FIELDS"]
        sizes = [int(s) for s in header["SIZE"]]
        types = header["TYPE"]
        counts = [int(c) for c in header.get("COUNT", ["1"] * len(fields))]
        n = int(header["POINTS"][0])
        kind = header["DATA"][0]
        if kind == "ascii":
            data = np.loadtxt(f, dtype=np.float64, ndmin=2)[:n]
            columns = {}
            col = 0
            for name, c in zip(fields, counts):
                columns[name] = data[:, col]
                col += c
        elif kind == "binary":
            dtype = np.dtype([(name, {"F": "<f", "I": "<i", "U": "<u"}[t] + str(s)) if c == 1 else (name, "V%d" % (s * c))
                              for name, s, t, c in zip(fields, sizes, types, counts)])
            raw = np.frombuffer(f.read(n * dtype.itemsize), dtype=dtype, count=n)
            columns = {name: raw[name].astype(np.float64) for name, c in zip(fields, counts) if c == 1}
        elif kind == "binary_compressed":
            compressed, size = np.frombuffer(f.read(8), dtype="<u4")
            raw = lzf_decompress(f.read(int(compressed)), int(size))
            columns, offset = {}, 0
            for name, s, t, c in zip(fields, sizes, types, counts):  # field after field
                if c == 1:
                    columns[name] = np.frombuffer(raw, {"F": "<f", "I": "<i", "U": "<u"}[t] + str(s), n, offset)
                    columns[name] = columns[name].astype(np.float64)
                offset += n * s * c
        else:
            sys.exit("%s: unsupported PCD data %s" % (path, kind))
    xyz = np.stack([columns["x"], columns["y"], columns["z"]], axis=1)
    finite = np.isfinite(xyz).all(axis=1)
    vp = None
    if "vp_x" in columns:
        vp = np.array([columns["vp_x"][finite].mean(), columns["vp_y"][finite].mean(), columns["vp_z"][finite].mean()])
    return xyz[finite], vp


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
