#!/usr/bin/env bash
# Runs the benchmark from a fresh checkout:
#   bash bench/run.sh [BENCH ARGS]   speed against the peers, core against a bare loop, memory
#   bash bench/run.sh engine [ARGS]  brevanta_tools.simulate: peers, bare loop, scale, memory, threads
#   bash bench/run.sh long [STEPS]   the long run: 100 nodes over 100,000 steps
#   bash bench/run.sh sweep [ARGS]   brevanta-sweep serially, on 1 and on 2 Dask workers
#   bash bench/run.sh check [ARGS]   brevanta-check on 1k-100k-node files beside the module's load time
#   bash bench/run.sh score [ARGS]   brevanta_tools.scoring.score on 1,000 nodes at tau 5 (6 million candidates)
#   bash bench/run.sh faults [ARGS]  brevanta-inject: fault accuracy, isolation, the baseline ranker
#   bash bench/run.sh generate [ARGS]  brevanta-generate: speed, density, health, PCMCI+ on its models
#   bash bench/run.sh hidden [ARGS]  the truth over observed nodes: speed, tigramite's oracle, LPCMCI
#   bash bench/run.sh tools [ARGS]   a sweep task against simulate alone; one inject case of 10,000 nodes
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
echo "Installing numpy, tigramite, statsmodels and brevanta (built from this checkout) into $venv" >&2
install_build_requirements "$venv"
pip_install "$venv" numpy tigramite statsmodels
pip_install "$venv" --no-build-isolation -C build-dir=build/bench-wheel .
"$venv/bin/python" -c 'import brevanta, numpy, tigramite, statsmodels'

# A companion tool's benchmark: installs the extra it needs, then runs its script.
tool_bench() {
  local extra=$1 script=$2
  shift 2
  echo "Installing the $extra extra into $venv" >&2
  pip_install "$venv" --no-build-isolation -C build-dir=build/bench-wheel ".[$extra]"
  exec "$venv/bin/python" "bench/$script" "$@"
}

case "${1:-}" in
  sweep | check | score | generate) tool_bench "$1" "$1.py" "${@:2}" ;;
  faults) tool_bench inject faults.py "${@:2}" ;;
  hidden | tools) tool_bench bench "$1.py" "${@:2}" ;;
  long) exec "$venv/bin/python" bench/long_run.py "${@:2}" ;;
esac

echo "Building the C++ benchmark in build/bench" >&2
# The core as one compilation unit, as pip builds it for the modules.
"$venv/bin/cmake" -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVANTA_MODULE=OFF \
  -DBREVANTA_BENCH=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 >/dev/null
"$venv/bin/cmake" --build build/bench -j2 --target brevanta_bench >/dev/null

if [[ ${1:-} == engine ]]; then
  echo "Installing the generate extra into $venv" >&2
  pip_install "$venv" --no-build-isolation -C build-dir=build/bench-wheel ".[generate]"
  exec "$venv/bin/python" bench/engine.py --core-bench build/bench/brevanta_bench "${@:2}"
fi
exec "$venv/bin/python" bench/bench.py --core-bench build/bench/brevanta_bench "$@"
