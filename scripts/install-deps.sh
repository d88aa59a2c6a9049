#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests, the benchmarks and the fuzz targets need.
# Idempotent and non-interactive: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  clang clang-format libclang-rt-14-dev
  libspdlog-dev libfmt-dev
  libreaderwriterqueue-dev
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev
  libcli11-dev
  nlohmann-json3-dev
  pybind11-dev python3-dev python3-numpy python3-pytest python3-matplotlib
  python3-venv python3-pip python3-setuptools python3-wheel python3-mypy
  libzmq3-dev cppzmq-dev
  mono-mcs mono-devel nunit-console
  libcivetweb-dev
  chromium chromium-driver python3-selenium
  libhdf5-dev python3-h5py hdf5-tools python3-tables
  doxygen python3-sphinx python3-myst-parser
  python3-dask python3-distributed
  python3-numba
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web page's chart library (web/package-lock.json) into web/node_modules, from npm's cache
# when it has it: the page is served from the build and never loads anything from the network.
if ! command -v npm >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
fi
web="$(dirname "$0")/../web"
if [ ! -f "$web/node_modules/uplot/dist/uPlot.iife.min.js" ]; then
  (cd "$web" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi
