#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine (as root):
# the compiler and yaml-cpp from apt, a virtual environment on Python 3.12 in
# .venv, the test tools, and brevanta itself built from this checkout, with its
# companion tools (brevanta-check, brevanta-sweep) and the dependencies of them
# and of the examples. Safe to re-run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

install_system_packages
ensure_venv .venv
install_build_requirements .venv
pip_install .venv --group test
# Without build isolation the build directory (build/<wheel tag>) stays valid
# for the next build, so scripts/wheel.sh recompiles nothing after this.
pip_install .venv --no-build-isolation ".[check,sweep,examples,generate]"
