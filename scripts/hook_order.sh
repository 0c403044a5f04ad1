#!/usr/bin/env bash
# Writes cmake/hook_order.ld: the functions the agents' hook rows run, placed together at the
# front of the program's code, so that a hook call (run around every tool call of every agent)
# maps a few pages of code instead of a page here and there across ten megabytes.
#
#   scripts/hook_order.sh [VELMOR]    (VELMOR: a Release build, build/bin/velmor by default)
#
# Each hook command runs once, stepped instruction by instruction under ptrace (perl), in a
# scratch repository set up as an agent finds it: the code that runs is exactly what runs on
# this processor, fast paths included. Every function it enters is listed, those more commands
# share first, each in the order first entered. Takes some minutes.
# A name that no longer exists only matches nothing: rerun this when the hook path changes.
set -euo pipefail
cd "$(dirname "$0")/.."
repo_dir=$PWD
velmor=$(realpath "${1:-build/bin/velmor}")
[[ -x $velmor ]] || { echo "hook_order.sh: no program at $velmor" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fixture=$work/repo
mkdir -p "$fixture"
git init -q "$fixture"
cd "$fixture"
export HOME=$work/home VELMOR_AGENT=claude-code
mkdir -p "$HOME"

# A project cache with plain command patterns and one that needs the regular expression engine.
mkdir -p .velmor/.platform
{
  echo "constraints:"
  for n in $(seq 0 49); do
    cat <<EOF
  rule-$n:
    description: Rule number $n keeps the codebase within its agreed architecture.
    defaultSeverity: warning
    status: active
    appliesAt: [pre_commit, session_start]
    enforcement: warn
    commandPattern: 'git\\s+push\\s+.*--force-$n\\b'
    checkCondition: '{"check_type": "diff_must_not_contain", "patterns": ["TODO-$n"]}'
EOF
  done
  cat <<'EOF'
guardrails:
  no-force-push:
    description: Never force-push.
    enforcement: block
    commandPattern: 'git\s+push\s+.*--force'
  no-reset:
    description: No hard resets.
    enforcement: warn
    commandPattern: 'git\s+(reset|checkout)\s+(--hard|-f)'
EOF
} >.velmor/.platform/ruzizorezed.yaml

run() {  # run INPUT ARGS...
  local input=$1
  shift
  printf '%s' "$input" >"$work/in"
  "$velmor" "$@" <"$work/in" >/dev/null 2>&1 || true
}
# Runs one command stepped under ptrace and prints, in the order first run, every 16-byte
# block of the program's own code it ran (not of the loader or the C library).
cat >"$work/step.pl" <<'PERL'
use strict;
use warnings;
use POSIX ();
my ($from, $to, $input, @command) = @ARGV;
my ($PTRACE_TRACEME, $PTRACE_SINGLESTEP, $PTRACE_GETREGS, $SYS_ptrace) = (0, 9, 12, 101);
my $pid = fork() // die "fork: $!";
if ($pid == 0) {
  syscall($SYS_ptrace, $PTRACE_TRACEME, 0, 0, 0) == 0 or die "ptrace: $!";
  open(STDIN, "<", $input) or die "$input: $!";
  open(STDOUT, ">", "/dev/null") or die;
  open(STDERR, ">", "/dev/null") or die;
  exec(@command) or POSIX::_exit(127);
}
my $regs = "\0" x (27 * 8);  # struct user_regs_struct; rip is the 17th word
my %seen;
while (waitpid($pid, 0) == $pid) {
  my $status = ${^CHILD_ERROR_NATIVE};
  last if POSIX::WIFEXITED($status) || POSIX::WIFSIGNALED($status);
  syscall($SYS_ptrace, $PTRACE_GETREGS, $pid, 0, $regs) == 0 or last;
  my $block = unpack("Q", substr($regs, 16 * 8, 8)) >> 4;
  printf "%x\n", $block << 4 if $block >= $from >> 4 && $block < $to >> 4 && !$seen{$block}++;
  # A signal other than the step's own trap goes on to the program.
  my $signal = POSIX::WIFSTOPPED($status) ? POSIX::WSTOPSIG($status) : 0;
  $signal = 0 if $signal == 5;
  syscall($SYS_ptrace, $PTRACE_SINGLESTEP, $pid, 0, $signal) == 0 or last;
}
PERL
read -r text_from text_to < <(readelf -lW "$velmor" | perl -ne \
  'if (/^\s*LOAD\s+\S+\s+(0x[0-9a-f]+)\s+\S+\s+\S+\s+(0x[0-9a-f]+)\s+R E/) { printf "%d %d\n", hex($1), hex($1) + hex($2) }')
profile() {  # profile NAME INPUT ARGS...
  local name=$1 input=$2
  shift 2
  printf '%s' "$input" >"$work/in.$name"
  perl "$work/step.pl" "$text_from" "$text_to" "$work/in.$name" "$velmor" "$@" >"$work/run.$name" &
  profiles+=("$name")
}
profiles=()
pre_tool_use() {
  printf '{"session_id":"%s","transcript_path":"/tmp/t.jsonl","cwd":"%s","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"%s"}}' \
    "$1" "$fixture" "$2"
}
start='{"session_id":"sess-1","transcript_path":"/tmp/t.jsonl","hook_event_name":"SessionStart","source":"startup"}'
stop1='{"session_id":"sess-1","hook_event_name":"Stop","stop_hook_active":false}'
stop2='{"session_id":"sess-2","hook_event_name":"Stop","stop_hook_active":false}'

# One change bound to sess-1 (of two agents) with its milestones, one in its commit loop bound to sess-2.
run '' loop start feat-a --agent claude-code --session sess-1
for kind in spec-approved tests-run "review-round --round 1" review-clean; do
  # shellcheck disable=SC2086
  run '' ledger mark $kind --slug feat-a
done
run '' loop start feat-a --agent codex-cli --session sess-1
run '' loop start feat-b --agent claude-code --session sess-2
run '' ledger mark spec-approved --slug feat-b
sed -i 's/^loop: .*/loop: commit/' .velmor/.platform/loop/feat-b.yaml

# The commands that only read first, all at once; those that write after them, one by one.
profile version '' --version
profile session_start "$start" rules context --phase session_start --event SessionStart --agent claude-code
profile session_start_codex "$start" rules context --phase session_start --event SessionStart --agent codex-cli
profile pre_commit "$(pre_tool_use sess-1 'ls -la')" rules context --phase pre_commit --event PreToolUse
profile match "$(pre_tool_use sess-1 'git push --force origin main')" rules context --event PreToolUse --agent claude-code
profile regex "$(pre_tool_use sess-1 'git reset --hard HEAD')" rules context --event PreToolUse --agent claude-code
profile none "$(pre_tool_use sess-1 'npm test')" rules context --event PreToolUse --agent claude-code
profile gate "$stop1" loop gate --agent claude-code
profile gate_unmet "$stop2" loop gate --agent claude-code
profile sync '' sync --session-start
wait
for writer in loop_status loop_status_codex mark attention loop_start; do
  case $writer in
    loop_status) profile $writer "$start" loop status --brief --from-hook --agent claude-code ;;
    loop_status_codex) profile $writer "$start" loop status --brief --from-hook --agent codex-cli ;;
    mark) profile $writer "$(pre_tool_use sess-1 'npm test')" ledger mark tests-run --from-hook --agent claude-code ;;
    attention)
      profile $writer '{"session_id":"sess-1","hook_event_name":"Notification","message":"Claude needs your permission to use Bash"}' \
        attention record --from-hook --agent claude-code ;;
    loop_start) profile $writer '' loop start feat-a --agent claude-code --session sess-1 ;;
  esac
  wait
done

# The functions those blocks lie in: those more commands ran first, each in the order first run
# (the commands as listed above). A function is placed by the name of its section, which is
# its symbol's name; aliases at one address (constructors, destructors) are all listed.
nm -n -S --defined-only "$velmor" >"$work/symbols"
perl -e '
  my ($symbols, @runs) = @ARGV;
  my (@start, @end, @names);
  open(my $in, "<", $symbols) or die "$symbols: $!";
  while (<$in>) {
    next unless /^([0-9a-f]+) ([0-9a-f]+) [tTwW] (\S+)$/;
    my ($at, $size) = (hex($1), hex($2));
    next if $size == 0;
    if (@start && $start[-1] == $at) { push @{$names[-1]}, $3; next }
    push @start, $at; push @end, $at + $size; push @names, [$3];
  }
  my (%count, %rank, $ranks);
  for my $run (@runs) {
    open(my $blocks, "<", $run) or die "$run: $!";
    my %here;
    while (my $line = <$blocks>) {
      my $at = hex($line);
      my ($lo, $hi) = (0, $#start);
      while ($lo < $hi) { my $mid = ($lo + $hi + 1) >> 1; if ($start[$mid] <= $at) { $lo = $mid } else { $hi = $mid - 1 } }
      next unless @start && $start[$lo] <= $at && $at < $end[$lo];
      next if $here{$lo}++;
      $count{$lo}++;
      $rank{$lo} //= ++$ranks;
    }
  }
  for my $f (sort { $count{$b} <=> $count{$a} || $rank{$a} <=> $rank{$b} } keys %count) {
    print "$_\n" for grep { /^[A-Za-z_][A-Za-z0-9_.\$]*$/ } @{$names[$f]};
  }
' "$work/symbols" "${profiles[@]/#/$work/run.}" >"$work/names"
if [[ ! -s $work/names ]]; then
  echo "hook_order.sh: no function of the program ran (is ptrace allowed here?)" >&2
  exit 1
fi

out=$repo_dir/cmake/hook_order.ld
{
  cat <<'EOF'
/* The hook path first: the functions the agents' hook rows run, those more of them share
 * first, ahead of the rest of the program's code. Written by scripts/hook_order.sh; a name
 * that no longer exists matches nothing, so a stale list costs only page faults. */
SECTIONS
{
  .text.hook_path : {
EOF
  sed 's/.*/    *(.text.&)/' "$work/names"
  cat <<'EOF'
  }
}
INSERT BEFORE .text;
EOF
} >"$out"
echo "hook_order.sh: $(wc -l <"$work/names") functions in ${out#"$repo_dir"/}"
