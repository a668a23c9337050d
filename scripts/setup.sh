#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages through apt-get (as root, or with
# sudo) and the Python packages into the project's virtual environment .venv, made from the
# python3 on PATH. Does nothing for what is already there. The build and the tests use
# .venv/bin/python.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make ninja-build ccache python3 python3-dev python3-venv libgtest-dev libgmock-dev
          libbenchmark-dev libsqlite3-dev liblmdb-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup: missing ${missing[*]}; run as root or install sudo" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# a venv whose base Python went away is made again
if ! .venv/bin/python -c "" >/dev/null 2>&1; then
  rm -rf .venv
  python3 -m venv .venv
fi
# scikit-build-core builds the extension module; pip runs it from here, without an isolated build
# environment, so a build needs nothing more from the package index; pytest-xdist runs the tests
# in parallel processes
.venv/bin/python -c "import fasteners, pytest, scikit_build_core, xdist" >/dev/null 2>&1 ||
  .venv/bin/python -m pip install -q fasteners pytest pytest-xdist scikit-build-core
