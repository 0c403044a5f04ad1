#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds velmor, installs it into ~/.local/bin
# and runs it with the arguments given (no arguments: `velmor --help`), in the folder this
# script was called from. A second call builds only what changed since the first. Everything
# but velmor's own output goes to standard error, so `bash scripts/velmor.sh ... --json | jq`
# reads velmor's alone.
set -euo pipefail
here=$PWD
# With CDPATH set, cd names the folder it found on standard output, before velmor's own.
cd "$(dirname "$0")/.." >/dev/null
root=$PWD

# JOBS limits the parallel build jobs; every core by default.
jobs=${JOBS:-$(nproc)}
if [[ ! $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "velmor.sh: JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

# Builds what changed (nothing, most calls) and installs it.
JOBS=$jobs bash scripts/install.sh >&2
cd "$here"
if (($#)); then exec "$root/build/bin/velmor" "$@"; else exec "$root/build/bin/velmor" --help; fi
