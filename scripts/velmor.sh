#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds velmor, installs it into ~/.local/bin
# and runs it with the arguments given (no arguments: `velmor --help`).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target velmor
bash scripts/install.sh build/bin/velmor
if (($#)); then exec ./build/bin/velmor "$@"; else exec ./build/bin/velmor --help; fi
