"""File and object names whose bytes are not UTF-8: paths given as bytes, as
str with surrogate escapes (os.fsdecode's) or as pathlib.Path work like any
other; names, view names, notes and error messages come back as os.fsdecode
gives them, so that os.fsencode returns their bytes."""
import os
import shutil
import warnings
from pathlib import Path

import numpy as np
import pytest

import viewmatch
from conftest import DEMO

GOOD = np.random.default_rng(1).random((50, 3)).astype(np.float32) * 0.1
ORIGIN = np.zeros(3)
LATIN1 = b"caf\xe9"  # "cafe" with an accent in Latin-1: not UTF-8

FORMS = [
    ("bytes", lambda raw: raw),
    ("str with surrogate escapes", os.fsdecode),
    ("pathlib.Path", lambda raw: Path(os.fsdecode(raw))),
]


def raw(path):
    return os.fsencode(path)


@pytest.fixture
def latin1_dir(tmp_path):
    folder = raw(tmp_path) + b"/" + LATIN1
    os.mkdir(folder)
    return folder


@pytest.mark.parametrize("form", [f[1] for f in FORMS], ids=[f[0] for f in FORMS])
def test_paths_that_are_not_utf8_read_and_write(form, latin1_dir):
    view = latin1_dir + b"/\xff0.pcd"
    shutil.copyfile(DEMO / "models" / "0.pcd", view)
    points, viewpoint = viewmatch.read_pcd(form(view))
    expected = viewmatch.read_pcd(DEMO / "models" / "0.pcd")
    assert np.array_equal(points, expected[0]) and np.array_equal(viewpoint, expected[1])

    recognizer = viewmatch.Recognizer({"thing": [(GOOD, ORIGIN)]})
    saved = latin1_dir + b"/objects \xfe.vmp"
    recognizer.save(form(saved))
    assert os.path.isfile(saved)
    assert viewmatch.Recognizer.load(form(saved)).names == ["thing"]


def test_names_from_folders_and_files_come_back_as_fsdecode_gives_them(latin1_dir, demo_scene):
    """An object folder and its views named in Latin-1: every name the
    results hold gives back the bytes."""
    objects = latin1_dir + b"/objects"
    os.makedirs(objects + b"/bunny \xe9")
    for i in (0, 8, 16):
        shutil.copyfile(DEMO / "models" / f"{i}.pcd", objects + b"/bunny \xe9/" + b"\xff%d.pcd" % i)
    recognizer = viewmatch.Recognizer({"set \udce9": objects})
    assert [os.fsencode(name) for name in recognizer.names] == [b"set \xe9/bunny \xe9"]
    found = recognizer.recognize(*demo_scene)
    assert len(found) >= 1
    assert os.fsencode(found[0].name) == b"set \xe9/bunny \xe9"
    assert "bunny \\udce9" in repr(found[0])
    view_names = {os.fsencode(i.view_name) for i in found[0].instances}
    assert view_names and all(name.startswith(objects + b"/bunny \xe9/\xff") for name in view_names)


def test_messages_naming_what_is_not_utf8_say_it(latin1_dir):
    missing = latin1_dir + b"/gone.vmp"
    with pytest.raises(OSError) as raised:
        viewmatch.Recognizer.load(missing)
    assert os.fsencode(str(raised.value)).startswith(missing + b": cannot open it")

    # The module's own refusal, and the library's, of an object so named.
    with pytest.raises(ValueError) as raised:
        viewmatch.Recognizer({"\udcff": [(np.full((5, 3), np.nan), ORIGIN)]})
    assert os.fsencode(str(raised.value)) == b"\xff view 0: holds no finite point (NaN and Inf points are dropped)"
    with pytest.raises(ValueError) as raised:
        viewmatch.Recognizer({"\udcff": [(GOOD[:2], ORIGIN)]})
    assert os.fsencode(str(raised.value)).startswith(b"\xff: \xff view 0: 2 finite points")

    # A warning naming a file in the folder (a link to nothing).
    views = latin1_dir + b"/views"
    os.mkdir(views)
    shutil.copyfile(DEMO / "models" / "0.pcd", views + b"/0.pcd")
    os.symlink(b"nowhere", views + b"/\xffgone.pcd")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        viewmatch.Recognizer({"thing": views})
    said = [os.fsencode(str(w.message)) for w in caught]
    assert views + b": skipped \xffgone.pcd: a link to nothing" in said


def test_a_warning_made_an_error_raises_it(latin1_dir):
    views = latin1_dir + b"/views"
    os.mkdir(views)
    shutil.copyfile(DEMO / "models" / "0.pcd", views + b"/0.pcd")
    os.symlink(b"nowhere", views + b"/\xffgone.pcd")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="skipped \udcffgone.pcd"):
            viewmatch.Recognizer({"thing": views})
