"""Builds svdkit._svdkit with the project's CMake build (the project's compiler flags, the
library linked in statically) for `pip install .`; the metadata is in pyproject.toml."""

import os
import re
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
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DSVDKIT_BUILD_TESTS=OFF",
            "-DSVDKIT_BUILD_PYTHON=ON",
            "-DSVDKIT_PYTHON_REQUIRED=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "svdkit_python", "-j", jobs],
                       check=True)
        built = sorted((build / "python" / "svdkit").glob("_svdkit*.so"))
        if not built:
            raise RuntimeError(f"the CMake build did not produce _svdkit in {build}/python/svdkit")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


def project_version():
    """The version of the project() call in CMakeLists.txt: one place for it."""
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(svdkit VERSION ([0-9.]+)", text)
    if not found:
        raise RuntimeError("no project(svdkit VERSION x.y.z) in CMakeLists.txt")
    return found.group(1)


setup(version=project_version(), ext_modules=[CMakeExtension("svdkit._svdkit")],
      cmdclass={"build_ext": CMakeBuild})
