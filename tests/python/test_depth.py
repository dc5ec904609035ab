"""Depth images as scenes: depth_to_points of files and arrays, and the
organised points it gives recognised as they are."""
import struct
import zlib

import numpy as np
import pytest

import viewmatch

CAMERA = dict(fx=500.0, fy=400.0, cx=3.5, cy=2.0)


def png_bytes(depth, bit_depth=16, colour_type=0):
    """A greyscale PNG of a 2-D array, every row unfiltered."""
    height, width = depth.shape
    sample = ">u2" if bit_depth == 16 else "u1"
    rows = b"".join(b"\0" + row.astype(sample).tobytes() for row in depth)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


@pytest.fixture
def ramp():
    depth = (900 + 257 * np.arange(7)[None, :] + 613 * np.arange(5)[:, None]).astype(np.uint16)
    depth[0, 0] = depth[3, 2] = 0
    return depth


def expected_points(depth_metres):
    height, width = depth_metres.shape
    v, u = np.mgrid[0:height, 0:width]
    z = np.where(depth_metres > 0, depth_metres, np.nan)
    return np.stack([(u - CAMERA["cx"]) * z / CAMERA["fx"], (v - CAMERA["cy"]) * z / CAMERA["fy"], z], axis=-1)


@pytest.mark.parametrize("as_path", [str, lambda p: p, lambda p: bytes(str(p), "utf-8")])
def test_a_png_path_and_its_array_give_the_same_organised_points(tmp_path, ramp, as_path):
    path = tmp_path / "d.png"
    path.write_bytes(png_bytes(ramp))
    from_file = viewmatch.depth_to_points(as_path(path), **CAMERA, depth_scale=0.002)
    from_array = viewmatch.depth_to_points(ramp, **CAMERA, depth_scale=0.002)
    assert from_file.shape == (5, 7, 3) and from_file.dtype == np.float32
    np.testing.assert_array_equal(from_file, from_array)
    np.testing.assert_allclose(from_file, expected_points(ramp * 0.002), rtol=1e-6, atol=1e-7)
    assert np.isnan(from_file[3, 2]).all() and np.isfinite(from_file[1, 1]).all()


@pytest.mark.parametrize("layout", ["big_endian", "strided", "float32"])
def test_arrays_of_any_layout_read_as_their_values(ramp, layout):
    expected = viewmatch.depth_to_points(ramp, **CAMERA)
    given = {"big_endian": ramp.astype(">u2"),
             "strided": np.repeat(ramp, 2, axis=1)[:, ::2],
             "float32": np.where(ramp > 0, ramp, -1.0).astype(np.float32)}[layout]
    np.testing.assert_array_equal(viewmatch.depth_to_points(given, **CAMERA), expected)


def test_organised_points_are_recognised_as_their_rows(ramp):
    points = viewmatch.depth_to_points(ramp, **CAMERA)
    recognizer = viewmatch.Recognizer({"wall": [(points.reshape(-1, 3)[np.isfinite(points.reshape(-1, 3)[:, 0])],
                                                 (0.0, 0.0, 0.0))]})
    organised = recognizer.recognize(points)
    rows = recognizer.recognize(points.reshape(-1, 3))
    assert [o.name for o in organised] == [o.name for o in rows]
    for a, b in zip(organised, rows):
        np.testing.assert_array_equal(a.T_scene_model, b.T_scene_model)
    with pytest.raises(ValueError, match=r"\(N, 3\)"):
        recognizer.recognize(np.zeros((5, 7, 4), np.float32))


@pytest.mark.parametrize("image, options, error, message", [
    (np.zeros((4, 3), np.int32), {}, ValueError, "expected uint16 or float32"),
    (np.zeros((4, 3), np.float64), {}, ValueError, "expected uint16 or float32"),
    (np.zeros((4, 3, 1), np.uint16), {}, ValueError, "2-D"),
    (np.zeros((0, 3), np.uint16), {}, ValueError, "holds no pixel"),
    (np.ones((4, 3), np.uint16), {"fx": 0.0}, ValueError, "fx is 0"),
    (np.ones((4, 3), np.uint16), {"cy": float("nan")}, ValueError, "cy is nan"),
    (np.ones((4, 3), np.uint16), {"cx": 100.0}, ValueError, "far outside"),
    (np.ones((4, 3), np.uint16), {"depth_scale": -1.0}, ValueError, "depth scale is -1"),
])
def test_bad_arrays_and_intrinsics_raise_value_error_saying_why(image, options, error, message):
    with pytest.raises(error, match=message):
        viewmatch.depth_to_points(image, **{**CAMERA, **options})


@pytest.mark.parametrize("content, message", [
    (b"", "empty"),
    (b"# .PCD v0.7\n", "neither a PNG nor a TIFF"),
    (png_bytes(np.ones((2, 2), np.uint16), colour_type=2), "colour type 2"),
    (png_bytes(np.ones((2, 2), np.uint16))[:40], "truncated"),
])
def test_files_that_are_no_depth_image_raise_os_error_naming_them(tmp_path, content, message):
    path = tmp_path / "bad.png"
    path.write_bytes(content)
    with pytest.raises(OSError, match=message) as raised:
        viewmatch.depth_to_points(path, **CAMERA)
    assert "bad.png" in str(raised.value)
