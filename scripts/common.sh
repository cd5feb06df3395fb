# Shared by the project's scripts (sourced, not run): installing the system
# packages and Python packages, and making a virtual environment on Python 3.12.

# Installs the Debian packages among $@ that are not installed yet (as root).
apt_install() {
  local missing=() package
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) != 0 ]]; then
    echo "error: missing ${missing[*]}: install them, or run as root" >&2
    exit 2
  fi
  echo "Installing ${missing[*]} with apt-get" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The compiler and yaml-cpp.
install_system_packages() {
  apt_install g++ libyaml-cpp-dev
}

# pip install into the virtual environment at $1 (the other arguments are
# pip's); pip's own output is shown only when it fails.
pip_install() {
  local venv=$1 log
  shift
  log=$(mktemp)
  if ! "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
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

# pip installs into the virtual environment at $1 those of the requirements
# chosen by the other arguments (scripts/requirements.py's: --build, --group
# NAME, --extra NAME, --all-extras, requirements) that it does not satisfy
# yet, so that a re-run asks pip nothing.
install_requirements() {
  local venv=$1 listed requirements
  shift
  listed=$("$venv/bin/python" scripts/requirements.py "$@") || return 1
  [[ -n $listed ]] || return 0
  mapfile -t requirements <<<"$listed"
  pip_install "$venv" "${requirements[@]}"
}

# Installs into the virtual environment at $1 what building brevanta in it
# without an isolated build environment takes: pyproject.toml's build
# requirements, CMake and Ninja.
install_build_requirements() {
  install_requirements "$1" --build cmake ninja
}

# Prints a hash of everything that goes into the installed brevanta: the
# module's sources, the companion package, the schema and how they are built.
# (The README only feeds the package's description.)
brevanta_sources_hash() {
  find pyproject.toml CMakeLists.txt LICENSE sim kernels history module schema brevanta_tools \
      -type f ! -path '*/__pycache__/*' -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

# Builds brevanta from this checkout and installs it, without the companion
# package's extras, into the virtual environment at $1, unless what is
# installed there was built from the same sources.
install_brevanta() {
  local venv=$1 stamp=$1/brevanta-sources.sha256 sources
  sources=$(brevanta_sources_hash)
  if [[ -f $stamp && $(<"$stamp") == "$sources" ]] &&
      "$venv/bin/python" -c 'import importlib.metadata; importlib.metadata.distribution("brevanta")' 2>/dev/null; then
    return
  fi
  # Without build isolation the build directory (build/<wheel tag>) stays valid
  # for the next build, so a rebuild and scripts/wheel.sh recompile only what changed.
  pip_install "$venv" --no-build-isolation .
  echo "$sources" >"$stamp"
}
