#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds velmor, installs it into ~/.local/bin
# and runs it with the arguments given (no arguments: `velmor --help`), in the folder this
# script was called from. A second call builds only what changed since the first.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
root=$PWD

# JOBS limits the parallel build jobs; every core by default.
jobs=${JOBS:-$(nproc)}
if [[ ! $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "velmor.sh: JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

bash scripts/setup.sh
# Once configured, the build folder configures itself again when a CMake file changes.
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF >/dev/null
fi
cmake --build build -j "$jobs" --target velmor | { grep -v '^ninja: no work to do' || true; }
bash scripts/install.sh build/bin/velmor
cd "$here"
if (($#)); then exec "$root/build/bin/velmor" "$@"; else exec "$root/build/bin/velmor" --help; fi
