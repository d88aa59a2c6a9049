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
# The repository's own build tree is reused without being named.
reused=
if [[ -n "${TDC_BUILD_DIR:-}" && "$(realpath "$TDC_BUILD_DIR")" == "$(realpath "$here/../../build")" ]]; then
  unset TDC_BUILD_DIR
  reused=yes
fi
# On a terminal (here a pseudo-terminal), pip -q still shows how the build goes.
log="$venv/pip-terminal.log"
script -qefc "$(printf '%q ' "$venv/bin/pip" install --no-index --no-build-isolation \
  --no-cache-dir --disable-pip-version-check -q "$here")" /dev/null >"$log" </dev/null
grep -q "tdc: cmake --build" "$log" || { cat "$log"; echo "no build progress shown"; exit 1; }
if [[ -n "$reused" ]]; then
  grep -q "tdc: reusing the build tree" "$log" || { cat "$log"; echo "build tree not reused"; exit 1; }
fi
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
