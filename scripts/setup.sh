#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine (as root):
# the compiler and yaml-cpp from apt, a virtual environment on Python 3.12 in
# .venv, pytest, and brevanta itself built from this checkout, with its companion
# tools (brevanta-check, brevanta-sweep) and the dependencies of them and of the
# examples. Safe to re-run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

install_system_packages
ensure_venv .venv
.venv/bin/python -m pip install -q --disable-pip-version-check pytest
.venv/bin/python -m pip install -q --disable-pip-version-check ".[check,sweep,examples]"
