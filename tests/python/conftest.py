"""Shared fixtures: the module from the build tree, the demo data, and
recognizers built once per session (preparing views takes seconds)."""
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VIEWMATCH_BUILD", ROOT / "build" / "release")).resolve()
DEMO = ROOT / "data" / "demo"
if os.environ.get("VIEWMATCH_PYTHON_FROM_PATH") != "1":
    sys.path.insert(0, str(BUILD / "python"))

import viewmatch  # noqa: E402


@pytest.fixture(scope="session")
def demo_scene():
    return viewmatch.read_pcd(DEMO / "scene" / "scene.pcd")


@pytest.fixture(scope="session")
def demo_recognizer():
    """Every demo view, as the command line's --md ../models reads them."""
    return viewmatch.Recognizer({"models": str(DEMO / "models")})


@pytest.fixture(scope="session")
def demo_found(demo_recognizer, demo_scene):
    return demo_recognizer.recognize(*demo_scene)


@pytest.fixture(scope="session")
def small_recognizer():
    """Six of the bunny's views: a second or so per scene."""
    return viewmatch.Recognizer({"bunny": [DEMO / "models" / f"{i}.pcd" for i in range(0, 41, 8)]})


@pytest.fixture(scope="session")
def bunny_view():
    """One model view as arrays: (points, viewpoint)."""
    return viewmatch.read_pcd(DEMO / "models" / "0.pcd")
