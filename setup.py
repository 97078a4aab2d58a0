"""Builds svdkit._svdkit with the project's CMake build (the project's compiler flags, the
library linked in statically) for `pip install .`; the metadata is in pyproject.toml.

pip captures a build's output and shows it only with `pip install -v`. So that a plain
`pip install` does not sit silent through the build, the build's steps ("[12/97]" from
Ninja, "[ 45%]" from Make) are also written as one updating line to the terminal pip runs
in, when there is one; the whole output still goes to pip (shown with -v, and on failure)."""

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


def _terminal():
    """The terminal to show progress on when pip holds back the build's output: the
    controlling terminal, when stderr is not one itself; else None."""
    if sys.stderr.isatty():
        return None
    try:
        return open("/dev/tty", "w")
    except OSError:
        return None


_STEP = re.compile(r"^\[\s*(\d+)/(\d+)\]|^\[\s*(\d+)%\]")


def _run(command, what, tty):
    """Runs command; with a terminal, its output goes to ours (for pip) and its progress,
    as one line, to the terminal."""
    if tty is None:
        subprocess.run(command, check=True)
        return
    tty.write(f"svdkit: {what}\n")
    tty.flush()
    p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in p.stdout:
        sys.stdout.write(line)
        step = _STEP.match(line)
        if step:
            done = f"{step[1]}/{step[2]}" if step[1] else f"{step[3]}%"
            tty.write(f"\r  step {done} ")
            tty.flush()
    if p.wait() != 0:
        tty.write("\n")
        raise subprocess.CalledProcessError(p.returncode, command)
    tty.write("\n")
    tty.flush()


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
        tty = _terminal()
        _run(configure, "configuring the C++ build with CMake (pip install -v shows its output)", tty)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        _run(["cmake", "--build", str(build), "--target", "svdkit_python", "-j", jobs],
             f"compiling the C++ library and the module ({jobs} jobs; about a minute)", tty)
        if tty is not None:
            tty.close()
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
