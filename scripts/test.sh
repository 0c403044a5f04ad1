#!/usr/bin/env bash
# Builds velmor and every test once, with address and undefined-behaviour sanitizers,
# and runs the tests through CTest; the tests of threaded code also run under the thread
# sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

# JOBS limits the parallel build and test jobs; every core by default.
jobs=${JOBS:-$(nproc)}
if [[ ! $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "test.sh: JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi
export JOBS=$jobs

bash scripts/setup.sh test

# The lines a change touches follow .clang-format; the tree is not reformatted wholesale.
# The change: the commits not yet on the upstream branch, else the newest commit (a merge's
# whole branch), and whatever is not committed. FORMAT_BASE names another base commit.
format_base=${FORMAT_BASE:-}
if [[ -z $format_base ]] && git rev-parse -q --verify HEAD >/dev/null 2>&1; then
  upstream=$(git rev-parse -q --verify '@{upstream}' 2>/dev/null || true)
  if [[ -n $upstream && $upstream != "$(git rev-parse HEAD)" ]]; then
    format_base=$(git merge-base HEAD "$upstream")
  elif git rev-parse -q --verify HEAD~1 >/dev/null; then
    format_base=HEAD~1
  fi
fi
if [[ -n $format_base ]]; then
  # Renames followed: a moved file's lines count only where they changed (git clang-format takes
  # a moved file for a new one, every line of it changed).
  format_diff=$(git diff -M -U0 --no-color --diff-filter=d "$format_base" -- src tests bench fuzz |
    clang-format-diff -p1 -regex '.*\.(cpp|hpp|h|cc)' -binary clang-format)
  case $format_diff in
    "") ;;
    *)
      printf '%s\n' "$format_diff" >&2
      echo "test.sh: changed lines do not follow .clang-format; 'git diff -M -U0 $format_base | clang-format-diff -p1 -i' fixes them" >&2
      exit 1
      ;;
  esac
fi

build=${VELMOR_TEST_BUILD:-build-test}

# What reviews keep finding (.clang-tidy) in the .cpp files of the same change, with the
# project's headers they include. clang-tidy needs each file's own compile command, so a
# configure of its own writes them, one a file, and builds nothing (the builds compile a folder's
# files as one).
if [[ -n $format_base ]]; then
  mapfile -t tidy_files < <(git diff -M --name-only --diff-filter=d "$format_base" -- \
    'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp')
  if ((${#tidy_files[@]})); then
    lint_db="$build/lint"
    cmake -S . -B "$lint_db" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMOR_TESTS=ON \
      -DVELMOR_BENCH=ON -DVELMOR_JUMBO=OFF -DVELMOR_UNITY=OFF \
      -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
    # The one generated header.
    cmake --build "$lint_db" --target velmor_build_info_header >/dev/null
    if ! printf '%s\0' "${tidy_files[@]}" |
        xargs -0 -n 1 -P "$jobs" clang-tidy -p "$lint_db" --quiet \
          2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2); then
      echo "test.sh: clang-tidy found errors in the changed files (.clang-tidy)" >&2
      exit 1
    fi
  fi
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMOR_SANITIZE=ON -DVELMOR_TESTS=ON \
  -DVELMOR_BENCH=ON
cmake --build "$build" -j "$jobs"
# The fuzz targets must keep building; a few seconds of each on its seeds catches a target
# that no longer links or breaks at once. Longer runs are by hand (see fuzz/build.sh).
fuzz_out="$build/fuzz"
FUZZ_BUILD_DIR="$fuzz_out" bash fuzz/build.sh
# JOBS targets at a time: each runs on one core.
find "$fuzz_out" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -print0 | sort -z |
  xargs -0 -r -n 1 -P "$jobs" bash -c '
    target=$1 name=${1##*/}
    if ! "$target" -max_total_time=3 -timeout=10 -rss_limit_mb=2048 \
        "${target%/*}/corpus/${name#fuzz_}" "fuzz/seeds/${name#fuzz_}" >"$target.log" 2>&1; then
      tail -n 40 "$target.log" >&2
      echo "test.sh: $name failed" >&2
      exit 1
    fi' fuzz_smoke

# The tests of code that starts threads (CTest label "threads") once more, under the thread
# sanitizer, in a build of their own: it cannot share one with the address sanitizer.
# VELMOR_TSAN=0 leaves this out.
if [[ ${VELMOR_TSAN:-1} != 0 ]]; then
  tsan_build=${VELMOR_TSAN_BUILD:-build-tsan}
  cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMOR_TSAN=ON -DVELMOR_TESTS=ON
  cmake --build "$tsan_build" -j "$jobs" --target threaded_tests
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    ctest --test-dir "$tsan_build" -L threads --output-on-failure -j "$jobs" --timeout 300
fi

# The program users install, built as scripts/install.sh and scripts/package.sh build it
# (scripts/release.sh: no tests, so no kill points), in VELMOR_RELEASE_BUILD, else in build/,
# the folder install.sh builds in.
release_build=${VELMOR_RELEASE_BUILD:-build}
bash scripts/release.sh "$release_build" velmor velmor_docs
release_build=$(cd "$release_build" && pwd)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
# The end-to-end tests (CTest label "e2e": those that start velmor) run against the shipped
# program; every other test runs in the sanitizer build below. A case that needs what only the
# test build has (its kill points) skips against the shipped program, saying so: those cases, and
# no others, run once more against the test build, so nothing goes untested.
echo "test.sh: the end-to-end tests against the shipped program, $release_build/bin/velmor" >&2
VELMOR_BINARY=$release_build/bin/velmor \
  ctest --test-dir "$build" -L '^e2e$' --output-on-failure -j "$jobs" --timeout 300 || status=$?
# CTest heads each group's output with "k/n Test: <group>"; GoogleTest prints "file:line:
# Skipped", the reason's first line, then "[  SKIPPED ] Suite.Case (N ms)". One line a case:
# group, case, reason.
skips=$(awk '/^[0-9]+\/[0-9]+ Test(ing)?: / { group = $0; sub(/^[^:]*: /, "", group); next }
  /: Skipped$/ { why = ""; skip = 1; next }
  /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { print group "\t" $4 "\t" why; skip = 0; next }
  skip && why == "" { why = $0 }' "$build/Testing/Temporary/LastTest.log")
if [[ -n $skips ]]; then
  printf 'test.sh: skipped against the shipped program, run against the test build next:\n%s\n' \
    "$(awk -F'\t' '{ print "  " $2 ($3 == "" ? "" : ": " $3) }' <<<"$skips" | sort -u)" >&2
  # A CTest folder of their own: up to four cases a process, as the end-to-end groups hold, each
  # in its group's program (cmake/TestGroups.cmake writes which).
  again="$build/again"
  rm -rf "$again"
  mkdir -p "$again"
  find "$build" -name '*_groups.cmake.tsv' -exec cat {} + >"$again/groups.tsv"
  awk -F'\t' 'FNR == NR { program[$1] = $2; folder[$1] = $3; next }
    !($1 in program) { print "test.sh: no program runs " $1 > "/dev/stderr"; missing = 1; next }
    {
      p = program[$1]; k = int(count[p] / 4); count[p] += 1; id = p SUBSEP k
      if (!(id in cases)) { order[++n] = id; dir[id] = folder[$1] }
      cases[id] = cases[id] (cases[id] == "" ? "" : ":") $2
    }
    END {
      for (i = 1; i <= n; i++) {
        split(order[i], part, SUBSEP); name = part[1]; sub(/.*\//, "", name)
        name = "again/" name "/" (part[2] + 1)
        printf "add_test([==[%s]==] [==[%s]==] [==[--gtest_filter=%s]==])\n", name, part[1], cases[order[i]]
        printf "set_tests_properties([==[%s]==] PROPERTIES WORKING_DIRECTORY [==[%s]==])\n", name, dir[order[i]]
      }
      exit missing
    }' "$again/groups.tsv" - <<<"$skips" >"$again/CTestTestfile.cmake" || status=1
  ctest --test-dir "$again" --output-on-failure -j "$jobs" --timeout 300 || status=$?
fi

# Last, so that CTest's summary closes the output.
ctest --test-dir "$build" -LE '^e2e$' --output-on-failure -j "$jobs" --timeout 300 || status=$?
exit "$status"
