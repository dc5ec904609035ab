"""PCD points for the benchmark scripts: x y z (and the view's sensor) of an
ascii, binary or binary_compressed PCD file, with numpy alone."""
import sys

import numpy as np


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
