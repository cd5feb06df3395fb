#!/usr/bin/env bash
# Installs brevanta if needed, then simulates a configuration and prints its
# history as a table: scripts/example.sh [CONFIG.yaml] [STEPS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/show.py "${1:-examples/rain_wet.yaml}" "${2:-10}"
