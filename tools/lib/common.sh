# What the scripts in tools/ share: the project root, step headers, the CPython
# builds under pyenv, Debian packages a fresh machine lacks and the test venvs.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
#
# Sourcing it enters the project root and sets `root` and `jobs`.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
jobs=${TARVO_JOBS:-$(nproc)}
# pip builds the module through CMake, which takes its parallelism from here.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}

# The packages of every venv that runs the Python suite.
python_test_packages=(pytest hypothesis mypy numpy greenlet)

# The clock of the whole run: a script called by another one keeps the caller's
# start, so every header gives the time since the outermost script began.
if [ -z "${TARVO_RUN_START:-}" ]; then
  TARVO_RUN_START=$(date +%s)
  export TARVO_RUN_START
fi

# A step header with the minutes and seconds since the run began.
step() {
  local elapsed=$(($(date +%s) - TARVO_RUN_START))
  printf '\n==> [%d:%02d] %s\n' $((elapsed / 60)) $((elapsed % 60)) "$*"
}

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# The newest CPython VERSION (3.11, ...) under pyenv; 3.13t is the
# free-threaded build that tools/build_free_threaded_python makes once and
# caches.
find_python() {
  local version=$1 pyenv_root=${PYENV_ROOT:-$HOME/.pyenv} python
  if [ "$version" = 3.13t ]; then
    python=$("$root/tools/build_free_threaded_python" | tail -n 1) || die "no free-threaded CPython"
    printf '%s\n' "$python"
    return
  fi
  python=$(ls -d "$pyenv_root"/versions/"$version".*/bin/python 2>/dev/null | sort -V | tail -n 1)
  [ -n "$python" ] && [ -x "$python" ] || die "CPython $version not found under $pyenv_root/versions"
  printf '%s\n' "$python"
}

# Installs the Debian packages among the arguments that are missing. Another
# process may hold the package manager's lock; apt waits for it.
ensure_debian_packages() {
  local package missing=()
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  step "installing ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
}

# True when PYTHON is a free-threaded (--disable-gil) build.
is_free_threaded() {
  "$1" -c 'import sys, sysconfig; sys.exit(not sysconfig.get_config_var("Py_GIL_DISABLED"))'
}

# Creates the venv DIR from PYTHON unless it exists, then installs PACKAGES
# into it (pip skips those already there). A free-threaded venv takes wheels
# only: some of the tools' newest releases come as sources there, which need
# a Rust toolchain to build.
ensure_venv() {
  local venv=$1 python=$2 options=()
  shift 2
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  is_free_threaded "$venv/bin/python" && options=(--only-binary=:all:)
  if (($#)); then
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "${options[@]}" "$@"
  fi
}
