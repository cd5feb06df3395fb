# Shared by the project's scripts (sourced, not run): installing the system
# packages and making a virtual environment on Python 3.12.

# Installs g++ and yaml-cpp with apt-get when they are missing (as root).
install_system_packages() {
  local missing=()
  dpkg -s libyaml-cpp-dev >/dev/null 2>&1 || missing+=(libyaml-cpp-dev)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  if ((${#missing[@]})); then
    echo "Installing ${missing[*]} with apt-get" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

is_python312() {
  "$1" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1
}

# Prints a Python 3.12 interpreter: on the PATH, or the newest one pyenv keeps.
find_python312() {
  if is_python312 python3.12; then
    command -v python3.12
    return
  fi
  local root candidate
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  for candidate in $(ls -d "$root"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r); do
    if is_python312 "$candidate"; then
      echo "$candidate"
      return
    fi
  done
  return 1
}

# Makes sure the virtual environment at $1 runs Python 3.12.
ensure_venv() {
  local venv=$1 python
  is_python312 "$venv/bin/python" && return
  python=$(find_python312) || {
    echo "error: no Python 3.12 found on the PATH or under pyenv; install one (for example 'pyenv install 3.12')" >&2
    exit 1
  }
  rm -rf "$venv"
  "$python" -m venv "$venv"
}

# Installs into the virtual environment at $1 what building brevanta in it
# without an isolated build environment takes: pyproject.toml's build
# requirements, CMake and Ninja, and a pip that reads dependency groups.
install_build_requirements() {
  local python=$1/bin/python requires
  mapfile -t requires < <("$python" - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))
PY
)
  "$python" -m pip install -q --disable-pip-version-check "pip>=25.1" "${requires[@]}" cmake ninja
}
