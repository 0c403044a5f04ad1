#!/usr/bin/env bash
# Installs the Debian packages velmor builds against, then builds it.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libsimdjson-dev libyaml-dev libpcre2-dev
  libicu-dev libutf8proc-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libsqlite3-dev libssl-dev libboost-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev openssl ccache
  ripgrep
  clang libclang-rt-dev clang-format
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -o DPkg::Lock::Timeout=300
  $SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi
