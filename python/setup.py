"""The compiled module ocean_retrieval._core, built by the project's CMake
build from the repository's top directory (one level up) for the
interpreter that runs the build. The package's version is the project's,
from the top CMakeLists.txt."""

import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent


def project_version():
    """The VERSION of project(...) in the top CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(\s*ocean_retrieval\s+VERSION\s+([0-9.]+)", text, re.MULTILINE)
    if not found:
        raise RuntimeError("no project(ocean_retrieval VERSION ...) in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        module_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build_dir = Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(8, os.cpu_count() or 2)))
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                        "-DOCEAN_TESTS=OFF", "-DOCEAN_INSTALL=OFF", "-DOCEAN_PYTHON=ON",
                        f"-DPython3_EXECUTABLE={sys.executable}", f"-DOCEAN_PYTHON_MODULE_DIR={module_dir}"],
                       check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_core", "-j", jobs], check=True)


setup(version=project_version(), ext_modules=[Extension("ocean_retrieval._core", sources=[])], cmdclass={"build_ext": CMakeBuild})
