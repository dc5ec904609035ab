"""pip install . : builds the Python module with CMake (Debian's pybind11 and
the system's PCL) and installs the viewmatch package. Without network:

    python3 -m venv --system-site-packages VENV
    VENV/bin/pip install -v --no-build-isolation --no-index .

The build happens out of the source tree, in a folder of the system's temp
directory kept between installs (VIEWMATCH_PIP_BUILD_DIR chooses another):
a second install rebuilds only what changed. -v shows CMake's progress; the
first build takes several minutes.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def build_folder():
    """One folder per source tree, Python and user: two checkouts, or two
    Pythons, never share a CMake cache."""
    given = os.environ.get("VIEWMATCH_PIP_BUILD_DIR")
    if given:
        return Path(given).resolve()
    key = hashlib.sha256(f"{ROOT}\0{sys.executable}".encode()).hexdigest()[:12]
    user = os.getuid() if hasattr(os, "getuid") else "user"
    return Path(tempfile.gettempdir()) / f"viewmatch-pip-{user}-{key}"


BUILD = build_folder()
BUILD.mkdir(parents=True, exist_ok=True)  # setuptools wants its metadata folder to exist


def project_version():
    """The version CMake gives the command line (project(viewmatch VERSION ...))."""
    found = re.search(r"project\(viewmatch\s+VERSION\s+([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    if not found:
        raise RuntimeError(f"{ROOT / 'CMakeLists.txt'}: no project(viewmatch VERSION ...) line")
    return found.group(1)


def say(text):
    # pip shows a build's output with -v (and on failure): stderr, unbuffered.
    print(f"viewmatch: {text}", file=sys.stderr, flush=True)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures only what the module needs (the library and the module) and
    copies the module to where setuptools packs it."""

    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = BUILD / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DVIEWMATCH_BUILD_TESTS=OFF", "-DVIEWMATCH_BUILD_TOOLS=OFF", "-DVIEWMATCH_PYTHON=ON",
                     f"-DPython3_EXECUTABLE={sys.executable}"]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        say(f"configuring with CMake in {build}")
        subprocess.run(configure, check=True)
        say(f"building the library and the module with {jobs} jobs (several minutes the first time; "
            f"CMAKE_BUILD_PARALLEL_LEVEL sets the jobs)")
        subprocess.run(["cmake", "--build", str(build), "--target", "viewmatch_python", "-j", jobs], check=True)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build / "python" / "viewmatch" / target.name, target)
        say(f"built {target.name}")


setup(
    name="viewmatch",
    version=project_version(),
    description="Finds known 3D objects in point-cloud scenes",
    packages=["viewmatch"],
    package_dir={"": "python"},
    package_data={"viewmatch": ["_viewmatch.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("viewmatch._viewmatch")],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' own build and metadata folders beside CMake's, not in the
    # source tree (whose build/ is the developers' CMake builds).
    options={"build": {"build_base": str(BUILD / "setuptools")}, "egg_info": {"egg_base": str(BUILD)}},
    install_requires=["numpy"],
    python_requires=">=3.8",
    zip_safe=False,
)
