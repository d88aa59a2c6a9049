#!/usr/bin/env bash
# Installs the package with pip into a fresh venv, as a user does, and opens the virtual
# instrument from it: no package index, Debian's numpy, setuptools and pybind11.
#   pip_install.sh PYTHON VENV_DIR
# TDC_BUILD_DIR in the environment makes setup.py reuse that build tree's extension.
set -euo pipefail
python=$1 venv=$2
here=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-index --no-build-isolation --no-cache-dir \
  --disable-pip-version-check -q "$here"
# Away from the source tree, so that the installed package is the one imported.
cd "$venv"
VIRTUAL_ENV_DIR="$venv" "$venv/bin/python" - <<'PY'
import os
import tdc

assert os.path.realpath(tdc.__file__).startswith(os.path.realpath(os.environ["VIRTUAL_ENV_DIR"]))
with tdc.open(sim="current") as inst:
    counts = inst.counts(time=0.01)
    assert counts[0] > 0, counts
pkg = os.path.dirname(tdc.__file__)
for f in ("py.typed", "__init__.pyi", "_tdc.pyi"):
    assert os.path.isfile(os.path.join(pkg, f)), f + " not installed"
print("installed", tdc.__version__, "in", pkg, "- counts", list(counts))
PY
