#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/sanitize and runs the whole test suite on that build. Any sanitizer
# report aborts the interpreter, which fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

install_system_packages
ensure_venv .venv

install_build_requirements .venv
install_requirements .venv --group test
.venv/bin/cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBREVANTA_SANITIZE=ON -DBREVANTA_WERROR=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
.venv/bin/cmake --build build/sanitize -j2

# The interpreter itself is not instrumented: the runtime must be loaded first
# (with the C++ runtime, whose exception functions it intercepts), and a leak
# report would be about the interpreter, not about brevanta. Tests of the
# companion tools alone (marked tools) gain nothing from this build.
LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
PYTHONPATH=build/sanitize \
  .venv/bin/python -m pytest -q -p no:cacheprovider -m "not tools" "$@"
