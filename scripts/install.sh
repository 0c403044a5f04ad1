#!/usr/bin/env bash
# Installs velmor for this user, without root: into ~/.local/bin, or VELMOR_BIN_DIR when set,
# with its manual page beside it (../share/man/man1, where man finds it for a folder on PATH) and
# its completions where bash (with the bash-completion package), zsh and fish look for a user's.
# With a binary as argument it installs that file; without, it builds the release binary first.
# The git hooks and agent hook rows run `velmor` by name, so it must be on the PATH of every
# shell they start, login shells included (Codex CLI runs commands through `bash -lc`).
# Says nothing when the installed copy is already this one and both kinds of shell find it.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($#)); then
  binary=$1
else
  bash scripts/setup.sh
  bash scripts/release.sh build velmor
  binary=build/bin/velmor
fi
[ -f "$binary" ] || { echo "install.sh: no binary at $binary" >&2; exit 1; }

bin_dir=${VELMOR_BIN_DIR:-$HOME/.local/bin}
target=$bin_dir/velmor
mkdir -p "$bin_dir"
if ! cmp -s "$binary" "$target"; then
  # Replaced by a rename, so a velmor that runs right now keeps its own file.
  install -m 0755 "$binary" "$target.new.$$"
  mv -f "$target.new.$$" "$target"
  echo "velmor installed at $target" >&2
fi

# The manual page and the completions, written by the installed binary from its own help texts.
share_dir=$(cd "$bin_dir/.." && pwd)/share
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
zsh_dir=$data_home/zsh/site-functions
docs_changed=
place() {  # place FILE ARGS...: FILE holds what `velmor ARGS` prints
  local file=$1
  shift
  # The same binary writes the same text: a file newer than the installed binary stays.
  [[ ! $file -nt $target ]] || return 0
  mkdir -p "$(dirname "$file")"
  "$target" "$@" >"$file.new.$$"
  if cmp -s "$file.new.$$" "$file"; then
    rm -f "$file.new.$$"
    touch "$file"  # checked against this binary
  else
    mv -f "$file.new.$$" "$file"
    docs_changed=1
  fi
}
place "$share_dir/man/man1/velmor.1" manual
place "$data_home/bash-completion/completions/velmor" completion bash
place "$zsh_dir/_velmor" completion zsh
place "$config_home/fish/completions/velmor.fish" completion fish
[ -z "$docs_changed" ] || echo "Manual page (man velmor) and bash, zsh and fish completions installed" >&2
# zsh looks only in the folders of fpath, and no user folder is among them by default.
if { [ -f "$HOME/.zshrc" ] || [ "${SHELL##*/}" = zsh ]; } && ! grep -qs "zsh/site-functions" "$HOME/.zshrc"; then
  echo "zsh completes velmor once ~/.zshrc has this line before its compinit:" >&2
  echo "  fpath=(\"$zsh_dir\" \$fpath)" >&2
fi

here=$(command -v velmor || true)
if [ "$here" != "$target" ]; then
  if [ -n "$here" ]; then
    echo "This shell runs another velmor first ($here): put $bin_dir before it on PATH." >&2
  else
    echo "This shell does not find it yet: export PATH=\"$bin_dir:\$PATH\" (new login shells read ~/.profile)." >&2
  fi
fi
# A fresh login shell, as Codex CLI starts one.
login=$(env -i HOME="$HOME" USER="${USER:-}" LOGNAME="${LOGNAME:-}" bash -lc 'command -v velmor' 2>/dev/null || true)
if [ "$login" != "$target" ]; then
  echo "Login shells (bash -lc, as Codex CLI runs commands) do not find it: add this line to ~/.profile" >&2
  echo "(to ~/.bash_profile instead when you have one):" >&2
  echo "  export PATH=\"$bin_dir:\$PATH\"" >&2
fi
