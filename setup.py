"""pip install . : builds the Python module with CMake (Debian's pybind11 and
the system's PCL) and installs the viewmatch package. Without network:

    python3 -m venv --system-site-packages VENV
    VENV/bin/pip install --no-build-isolation --no-index .
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures only what the module needs (the library and the module) and
    copies the module to where setuptools packs it."""

    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DVIEWMATCH_BUILD_TESTS=OFF", "-DVIEWMATCH_BUILD_TOOLS=OFF", "-DVIEWMATCH_PYTHON=ON",
                     f"-DPython3_EXECUTABLE={sys.executable}"]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run(["cmake", "--build", str(build), "--target", "viewmatch_python", "-j", jobs], check=True)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build / "python" / "viewmatch" / target.name, target)


setup(
    name="viewmatch",
    version="0.2.0",
    description="Finds known 3D objects in point-cloud scenes",
    packages=["viewmatch"],
    package_dir={"": "python"},
    package_data={"viewmatch": ["_viewmatch.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("viewmatch._viewmatch")],
    cmdclass={"build_ext": CMakeBuild},
    install_requires=["numpy"],
    python_requires=">=3.8",
    zip_safe=False,
)
