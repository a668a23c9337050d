#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages through apt-get and Python
# packages through pip. Does nothing for what is already there.
set -euo pipefail

packages=(g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

python3 -c "import fasteners, pytest" >/dev/null 2>&1 || python3 -m pip install -q fasteners pytest
