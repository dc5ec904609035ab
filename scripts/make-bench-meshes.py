#!/usr/bin/env python3
"""Meshes for the robust benchmark, written as binary PLY into OUTDIR:
bunny scaled to millimetres, to a 5 cm and a 50 cm object, and an asymmetric
combination of built-in shapes (a plate with a post and a block on it), so a
second object shape has a unique pose."""
import math
import struct
import sys


def read_ply(path):
    data = open(path, 'rb').read()
    end = data.index(b'end_header\n') + len(b'end_header\n')
    header = data[:end].decode().splitlines()
    nv = int(next(l for l in header if l.startswith('element vertex')).split()[2])
    nf = int(next(l for l in header if l.startswith('element face')).split()[2])
    off = end
    verts = [struct.unpack_from('<3f', data, off + 12 * i) for i in range(nv)]
    off += 12 * nv
    faces = []
    for _ in range(nf):
        n = data[off]
        faces.append(struct.unpack_from('<%di' % n, data, off + 1))
        off += 1 + 4 * n
    return verts, faces


def write_ply(path, verts, faces):
    with open(path, 'wb') as f:
        f.write(('ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty float x\nproperty float y\n'
                 'property float z\nelement face %d\nproperty list uchar int vertex_indices\nend_header\n'
                 % (len(verts), len(faces))).encode())
        for v in verts:
            f.write(struct.pack('<3f', *v))
        for t in faces:
            f.write(struct.pack('<B3i', 3, *t))


def box(cx, cy, cz, sx, sy, sz):
    v = [(cx + sx / 2 * a, cy + sy / 2 * b, cz + sz / 2 * c) for a in (-1, 1) for b in (-1, 1) for c in (-1, 1)]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    return v, [t for q in quads for t in ((q[0], q[1], q[2]), (q[0], q[2], q[3]))]


def cylinder(cx, cy, z0, r, h, seg=48):
    v = [(cx, cy, z0), (cx, cy, z0 + h)]
    for i in range(seg):
        a = 2 * math.pi * i / seg
        v += [(cx + r * math.cos(a), cy + r * math.sin(a), z0), (cx + r * math.cos(a), cy + r * math.sin(a), z0 + h)]
    f = []
    for i in range(seg):
        j = (i + 1) % seg
        b0, t0, b1, t1 = 2 + 2 * i, 3 + 2 * i, 2 + 2 * j, 3 + 2 * j
        f += [(0, b1, b0), (1, t0, t1), (b0, b1, t1), (b0, t1, t0)]
    return v, f


def combine(parts):
    verts, faces = [], []
    for v, f in parts:
        base = len(verts)
        verts += v
        faces += [tuple(base + i for i in t) for t in f]
    return verts, faces


def main():
    bunny, out = sys.argv[1], sys.argv[2]
    v, f = read_ply(bunny)
    lo = [min(p[i] for p in v) for i in range(3)]
    hi = [max(p[i] for p in v) for i in range(3)]
    size = math.dist(lo, hi)
    for name, factor in (('bunny-mm', 1000.0), ('bunny-5cm', 0.05 / size), ('bunny-50cm', 0.5 / size)):
        write_ply('%s/%s.ply' % (out, name), [tuple(c * factor for c in p) for p in v], f)
    write_ply('%s/bracket.ply' % out, *combine([box(0, 0, 0.01, 0.16, 0.10, 0.02), cylinder(0.05, 0.025, 0.02, 0.018, 0.09),
                                                 box(-0.045, -0.02, 0.045, 0.05, 0.04, 0.05), box(0.0, 0.04, 0.03, 0.03, 0.02, 0.02)]))


main()
