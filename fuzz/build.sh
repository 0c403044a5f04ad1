#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, with address and undefined-behaviour
# sanitizers. scripts/test.sh builds them and runs each for a few seconds; longer runs are
# by hand.
#
#   fuzz/build.sh                 # every target, into build-fuzz/
#   fuzz/build.sh fuzz_jsonl      # one target
#   build-fuzz/fuzz_jsonl -max_total_time=300 build-fuzz/corpus/jsonl fuzz/seeds/jsonl
#
# With -jobs=N, run from build-fuzz/: libFuzzer writes fuzz-N.log into the current folder.
# The first corpus folder collects new inputs (keep it out of the tree); fuzz/seeds/<name>
# holds a few small seeds. To add a target: write fuzz/fuzz_<name>.cpp and add a line to
# the table below with the sources it compiles and the libraries it links.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
CXX="${CXX_FUZZ:-clang++}"
command -v "$CXX" >/dev/null || { echo "build.sh: $CXX not found (Debian package clang)" >&2; exit 1; }

TEXT_SOURCES="src/velmor/base/text.cpp src/velmor/base/utf8.cpp src/velmor/base/byte_scan.cpp"
TEXT_LIBS="$(pkg-config --libs icu-uc icu-i18n libutf8proc)"

# name | sources (relative to the repository) | libraries
TARGETS=(
  "fuzz_byte_scan|fuzz/fuzz_byte_scan.cpp src/velmor/base/byte_scan.cpp|"
  "fuzz_jsonl|fuzz/fuzz_jsonl.cpp src/velmor/base/json.cpp src/velmor/base/jsonl.cpp src/velmor/base/jsonl_simdjson.cpp $TEXT_SOURCES|$TEXT_LIBS"
  "fuzz_claude_skim|fuzz/fuzz_claude_skim.cpp src/velmor/agents/claude_link_entry.cpp src/velmor/base/json_skim.cpp src/velmor/base/json.cpp $TEXT_SOURCES|$TEXT_LIBS"
  "fuzz_json_index|fuzz/fuzz_json_index.cpp src/velmor/base/json_index.cpp src/velmor/base/json.cpp $TEXT_SOURCES|$TEXT_LIBS"
  "fuzz_wildcard|fuzz/fuzz_wildcard.cpp src/velmor/base/wildcard.cpp $TEXT_SOURCES|$TEXT_LIBS"
  "fuzz_yaml|fuzz/fuzz_yaml.cpp src/velmor/base/yaml_read.cpp src/velmor/base/yaml_block.cpp src/velmor/base/yaml_write.cpp src/velmor/base/files.cpp src/velmor/base/sha256.cpp src/velmor/base/json.cpp $TEXT_SOURCES|-lyaml -lsimdjson -lcrypto $TEXT_LIBS"
  "fuzz_rules_scan|fuzz/fuzz_rules_scan.cpp src/velmor/services/rules/rules_scan.cpp src/velmor/services/rules/rules_picking.cpp src/velmor/base/yaml_read.cpp src/velmor/base/yaml_block.cpp src/velmor/base/files.cpp src/velmor/base/sha256.cpp src/velmor/base/json.cpp $TEXT_SOURCES|-lyaml -lsimdjson -lcrypto $TEXT_LIBS"
  "fuzz_regex_plain|fuzz/fuzz_regex_plain.cpp src/velmor/base/regex_plain.cpp src/velmor/base/regex.cpp|-lpcre2-8"
  "fuzz_gitignore|fuzz/fuzz_gitignore.cpp src/velmor/base/gitignore.cpp src/velmor/base/regex.cpp $TEXT_SOURCES|-lpcre2-8 $TEXT_LIBS"
  "fuzz_git_subcommands|fuzz/fuzz_git_subcommands.cpp src/velmor/repo/git_subcommands.cpp|"
  "fuzz_hook_script|fuzz/fuzz_hook_script.cpp src/velmor/hooks/hook_script.cpp|"
  "fuzz_git_files|fuzz/fuzz_git_files.cpp src/velmor/base/git_files.cpp src/velmor/base/files.cpp src/velmor/base/sha256.cpp|-lcrypto"
  "fuzz_duration|fuzz/fuzz_duration.cpp src/velmor/utils/duration.cpp src/velmor/base/json.cpp $TEXT_SOURCES|$TEXT_LIBS"
  "fuzz_mcp_protocol|fuzz/fuzz_mcp_protocol.cpp src/velmor/mcp_server/protocol.cpp src/velmor/base/log.cpp src/velmor/base/json.cpp $TEXT_SOURCES|-lspdlog -lfmt $TEXT_LIBS"
  "fuzz_toml|fuzz/fuzz_toml.cpp src/velmor/base/toml.cpp $TEXT_SOURCES|$TEXT_LIBS"
  "fuzz_patch_id_store|fuzz/fuzz_patch_id_store.cpp src/velmor/services/record/patch_id_store.cpp src/velmor/base/mapped_file.cpp src/velmor/base/files.cpp src/velmor/base/sha256.cpp $TEXT_SOURCES|-lcrypto $TEXT_LIBS"
)

FLAGS=(-std=c++20 -gline-tables-only -O1 -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer
       -fno-sanitize-recover=undefined -I"$ROOT/src")

mkdir -p "$OUT"
jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "build.sh: JOBS must be a positive number, not '$jobs'" >&2; exit 2; }

# The targets share most of their sources: each is compiled once, into $OUT/obj, by a ninja
# file written here (which also rebuilds only what changed on the next run).
quote() { printf '%s' "$1" | sed 's/\$/$$/g; s/ /$ /g; s/:/$:/g'; }
ninja_file="$OUT/build.ninja"
{
  echo "ninja_required_version = 1.10"
  echo "builddir = $(quote "$OUT")"
  echo "cxx = $CXX"
  echo "flags = ${FLAGS[*]}"
  echo "rule cxx"
  echo "  command = \$cxx \$flags -MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = compiling \$in"
  echo "rule link"
  echo "  command = \$cxx \$flags \$in \$libs -o \$out"
  echo "  description = building \$out"
  declare -A compiled=()
  for entry in "${TARGETS[@]}"; do
    IFS='|' read -r name sources libs <<<"$entry"
    if (($#)) && [[ " $* " != *" $name "* ]]; then continue; fi
    mkdir -p "$OUT/corpus/${name#fuzz_}"
    objects=()
    for s in $sources; do
      obj="$OUT/obj/${s%.cpp}.o"
      objects+=("$(quote "$obj")")
      if [[ -z ${compiled[$s]:-} ]]; then
        compiled[$s]=1
        echo "build $(quote "$obj"): cxx $(quote "$ROOT/$s")"
      fi
    done
    echo "build $(quote "$OUT/$name"): link ${objects[*]}"
    echo "  libs = $libs"
  done
} >"$ninja_file"
if ! ninja -f "$ninja_file" -j "$jobs"; then
  echo "build.sh: a fuzz target did not build" >&2
  exit 1
fi
