#!/usr/bin/env bash
# Installs brevanta if needed, then simulates a configuration and prints its
# history as a table: scripts/example.sh [CONFIG.yaml] [STEPS]
# It installs only what that takes (the compiler and yaml-cpp, .venv, brevanta
# built from this checkout); scripts/setup.sh adds the test tools and the
# companion tools' dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

install_system_packages
ensure_venv .venv
install_build_requirements .venv
install_brevanta .venv
.venv/bin/python examples/show.py "${1:-examples/rain_wet.yaml}" "${2:-10}"
