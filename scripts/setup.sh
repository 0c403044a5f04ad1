#!/usr/bin/env bash
# Installs the Debian packages velmor needs, and nothing that is there already.
#
#   bash scripts/setup.sh            what building the velmor binary needs
#   bash scripts/setup.sh package    that, and what building its Debian package needs
#   bash scripts/setup.sh test       that, and what the tests, fuzz targets and benchmarks need
set -euo pipefail

BUILD=(
  g++ cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libsimdjson-dev libyaml-dev libpcre2-dev
  libicu-dev libutf8proc-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libsqlite3-dev libssl-dev libboost-dev libspdlog-dev libfmt-dev
)
PACKAGE=(dpkg-dev)
TEST=(
  libgtest-dev libgmock-dev openssl ccache ripgrep pre-commit
  clang libclang-rt-dev clang-format clang-tidy
)

case ${1:-build} in
  build) PACKAGES=("${BUILD[@]}") ;;
  package) PACKAGES=("${BUILD[@]}" "${PACKAGE[@]}") ;;
  test) PACKAGES=("${BUILD[@]}" "${PACKAGE[@]}" "${TEST[@]}") ;;
  *) echo "setup.sh: say build, package or test, not '$1'" >&2; exit 2 ;;
esac

# One question to dpkg for all of them: asked one by one they took seconds, on every build.
declare -A installed=()
while IFS=$'\t' read -r name status; do
  if [[ $status == "install ok installed" ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -o DPkg::Lock::Timeout=300
  $SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi
