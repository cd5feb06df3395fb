#!/usr/bin/env bash
# Runs the benchmark from a fresh checkout:
#   bash bench/run.sh [BENCH ARGS]   speed against the peers, core against a bare loop, memory
#   bash bench/run.sh long [STEPS]   the long run: 100 nodes over 100,000 steps
#   bash bench/run.sh sweep [ARGS]   brevanta-sweep serially, on 1 and on 2 Dask workers
# Creates its own virtual environment .venv-bench on Python 3.12 with brevanta
# built from this checkout, numpy, tigramite and statsmodels, and builds the
# C++ benchmark in build/bench (Release). Run as root on Debian: installs g++
# and libyaml-cpp-dev with apt when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/common.sh

install_system_packages
venv=.venv-bench
ensure_venv "$venv"
# pip's output is shown only when it fails.
pip_install() {
  local log
  log=$(mktemp)
  if ! "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
echo "Installing numpy, tigramite, statsmodels and brevanta (built from this checkout) into $venv" >&2
pip_install numpy tigramite statsmodels
pip_install -C build-dir=build/bench-wheel .
"$venv/bin/python" -c 'import brevanta, numpy, tigramite, statsmodels'

if [[ "${1:-}" == sweep ]]; then
  shift
  echo "Installing the sweep extra into $venv" >&2
  pip_install -C build-dir=build/bench-wheel ".[sweep]"
  exec "$venv/bin/python" bench/sweep.py "$@"
fi

if [[ "${1:-}" == long ]]; then
  shift
  exec "$venv/bin/python" bench/long_run.py "$@"
fi

cmake=cmake
if ! command -v cmake >/dev/null 2>&1; then
  pip_install cmake
  cmake=$venv/bin/cmake
fi
echo "Building the C++ benchmark in build/bench" >&2
"$cmake" -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DBREVANTA_MODULE=OFF -DBREVANTA_BENCH=ON >/dev/null
"$cmake" --build build/bench -j2 --target brevanta_bench >/dev/null

exec "$venv/bin/python" bench/bench.py --core-bench build/bench/brevanta_bench "$@"
