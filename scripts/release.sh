#!/usr/bin/env bash
# Builds the program users install: velmor alone, without the tests, as a Release build, in
# build/ or the folder given. scripts/install.sh and scripts/package.sh build it through here,
# and scripts/test.sh builds it so and runs the end-to-end tests against it too.
#
#   bash scripts/release.sh [DIR [TARGET...]]      the targets: velmor by default
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build}
(($# == 0)) || shift
(($#)) || set -- velmor
# Configured once as a release build; after that the build folder configures itself again when
# a CMake file changes, and a build with nothing new does nothing.
if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$dir/CMakeCache.txt" 2>/dev/null ||
   ! grep -qx 'VELMOR_TESTS:BOOL=OFF' "$dir/CMakeCache.txt" || [[ ! -f $dir/build.ninja ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target "$@" | { grep -v '^ninja: no work to do' || true; }
