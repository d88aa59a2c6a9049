"""Builds and installs the tdc package with pip, from this repository and Debian's packages only.

    python3 -m venv --system-site-packages ~/venvs/tdc
    ~/venvs/tdc/bin/pip install --no-build-isolation bindings/python

The extension tdc._tdc is built by CMake (target tdc_python) from the repository this file is
in, with the interpreter that runs pip, in a build tree under bindings/python/build/ that later
installs reuse. That tree links libtdc and the virtual instrument statically, so the installed
package needs nothing from the repository afterwards.

TDC_BUILD_DIR=<an existing, configured build tree of the repository> builds the target there
instead (quick when it is up to date). The extension then loads the shared libraries of that
tree: keep the tree, or build it with -DTDC_BUILD_SHARED=OFF. Without TDC_BUILD_DIR, the
repository's own build tree (build/, as the README builds it) is reused that way when it was
configured for this interpreter; TDC_BUILD_DIR= (empty) asks for the self-contained build.
CMAKE_BUILD_PARALLEL_LEVEL sets the number of compile jobs as for any CMake build.

pip shows nothing of a build's output until it ends (unless -v): the build's progress ("[12/356]
Building ...") goes to the terminal (/dev/tty) on one line as well, so that a long first build
is seen to move.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent


def _version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(tdc\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise SystemExit(f"tdc: no project version in {ROOT / 'CMakeLists.txt'}")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Runs CMake for the tdc_python target and copies the extension it makes."""

    def build_extension(self, ext):
        if shutil.which("cmake") is None:
            raise SystemExit("tdc: cmake not found (scripts/install-deps.sh installs it)")
        given = os.environ.get("TDC_BUILD_DIR")
        if given is None:
            given = _reusable_tree()
        if given:
            build_dir = Path(given).resolve()
            if not (build_dir / "CMakeCache.txt").is_file():
                raise SystemExit(f"tdc: TDC_BUILD_DIR={given} is not a configured CMake build tree")
        else:
            build_dir = Path(self.build_temp).resolve() / "cmake"
            self._configure(build_dir)
        command = ["cmake", "--build", str(build_dir), "--target", "tdc_python"]
        _run(command)

        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        built = build_dir / "python" / "tdc" / ("_tdc" + suffix)
        if not built.is_file():
            found = sorted(p.name for p in (build_dir / "python" / "tdc").glob("_tdc*"))
            raise SystemExit(
                f"tdc: {built} was not built for this interpreter ({sys.executable}, "
                f"extension suffix {suffix}); the tree has {found or 'no extension'}: "
                f"configure it with -DPython3_EXECUTABLE={sys.executable}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)

    def _configure(self, build_dir):
        build_dir.mkdir(parents=True, exist_ok=True)
        command = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DTDC_BUILD_SHARED=OFF",
            "-DTDC_BUILD_PYTHON=ON", "-DTDC_BUILD_SIM=ON",
            "-DTDC_BUILD_TESTS=OFF", "-DTDC_BUILD_TOOLS=OFF", "-DTDC_BUILD_EXAMPLES=OFF",
            "-DTDC_BUILD_BENCHMARKS=OFF", "-DTDC_BUILD_C_API=OFF",
        ]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            command += ["-G", "Ninja"]
        _run(command)


def _reusable_tree():
    """The repository's build tree when it was configured with this interpreter, else None."""
    tree = ROOT / "build"
    try:
        cache = (tree / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace")
    except OSError:
        return None
    found = re.search(r"^Python3_EXECUTABLE:[A-Z]+=(.*)$", cache, re.MULTILINE)
    base = getattr(sys, "_base_executable", sys.executable)
    if not found or os.path.realpath(found.group(1)) != os.path.realpath(base):
        return None
    print(f"tdc: reusing the build tree {tree} (its extension loads the tree's shared "
          "libraries: keep the tree; TDC_BUILD_DIR= builds a self-contained one)", flush=True)
    _progress(f"tdc: reusing the build tree {tree}\n")
    return str(tree)


def _open_terminal():
    try:
        return open("/dev/tty", "w", encoding="utf-8", errors="replace")
    except OSError:
        return None


_TERMINAL = _open_terminal()


def _progress(text):
    if _TERMINAL is not None:
        _TERMINAL.write(text)
        _TERMINAL.flush()


def _columns():
    try:
        return os.get_terminal_size(_TERMINAL.fileno()).columns
    except (AttributeError, OSError, ValueError):
        return 80


def _run(command):
    """Runs a CMake step: its output goes to pip's log as it comes, and each line also replaces
    the last one shown on the terminal."""
    print("tdc:", " ".join(command), flush=True)
    _progress("tdc: " + " ".join(command) + "\n")
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", bufsize=1) as process:
        for line in process.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            shown = line.rstrip()
            if shown:
                _progress("\r\x1b[K" + shown[:_columns() - 1])
        code = process.wait()
    _progress("\n")
    if code != 0:
        raise subprocess.CalledProcessError(code, command)


setup(
    name="tdc",
    version=_version(),
    description="Python interface to the TDC driver library and its virtual instrument",
    python_requires=">=3.9",
    install_requires=["numpy"],
    packages=["tdc"],
    package_data={"tdc": ["py.typed", "*.pyi"]},
    ext_modules=[CMakeExtension("tdc._tdc")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
