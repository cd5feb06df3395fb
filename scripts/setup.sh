#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine (as root):
# the compiler and yaml-cpp from apt, a virtual environment on Python 3.12 in
# .venv, pytest, and brevanta itself built from this checkout. Safe to re-run.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
dpkg -s libyaml-cpp-dev >/dev/null 2>&1 || missing+=(libyaml-cpp-dev)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
if ((${#missing[@]})); then
  echo "Installing ${missing[*]} with apt-get" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# A Python 3.12 interpreter: on the PATH, or the newest one pyenv keeps.
find_python() {
  if python3.12 -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
    command -v python3.12
    return
  fi
  local root
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  local candidate
  for candidate in $(ls -d "$root"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r); do
    if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
      echo "$candidate"
      return
    fi
  done
  return 1
}

if ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
  python=$(find_python) || {
    echo "error: no Python 3.12 found on the PATH or under pyenv; install one (for example 'pyenv install 3.12')" >&2
    exit 1
  }
  rm -rf .venv
  "$python" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check pytest
.venv/bin/python -m pip install -q --disable-pip-version-check .
