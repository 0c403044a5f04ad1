#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds velmor, installs it into ~/.local/bin
# and runs it with the arguments given (no arguments: `velmor --help`).
set -euo pipefail
cd "$(dirname "$0")/.."

# JOBS limits the parallel build jobs; every core by default.
jobs=${JOBS:-$(nproc)}
if [[ ! $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "velmor.sh: JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF >/dev/null
cmake --build build -j "$jobs" --target velmor
bash scripts/install.sh build/bin/velmor
if (($#)); then exec ./build/bin/velmor "$@"; else exec ./build/bin/velmor --help; fi
