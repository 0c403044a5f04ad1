#!/usr/bin/env bash
# Builds the Debian package velmor_<version>_<arch>.deb: the release binary in /usr/bin, its
# manual page, its bash, zsh and fish completions, the README and the pages of docs/, the
# changelog and the copyright notice. It depends only on the libraries the binary loads at run time.
#
#   bash scripts/package.sh                  builds the release binary (build/), then the package
#   bash scripts/package.sh --from DIR       packages DIR/bin/velmor and DIR/share/ as they are
#
# The package lands in the build folder, or in --out DIR. VELMOR_MAINTAINER names the maintainer
# ("Name <address>"; default: git's user.name and user.email). DEB_COMPRESS picks dpkg-deb's
# compression (xz by default).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

from=
out=
while (($#)); do
  case $1 in
    --from) from=${2:?--from needs a folder}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    *) echo "package.sh: unknown argument '$1' (use --from DIR, --out DIR)" >&2; exit 2 ;;
  esac
done

if [[ -z $from ]]; then
  bash scripts/setup.sh package
  from=build
  bash scripts/release.sh "$from" velmor velmor_docs
fi
binary=$from/bin/velmor
share=$from/share
[[ -x $binary ]] || { echo "package.sh: no binary at $binary" >&2; exit 1; }
for doc in man/man1/velmor.1 bash-completion/completions/velmor zsh/vendor-completions/_velmor \
  fish/vendor_completions.d/velmor.fish; do
  [[ -f $share/$doc ]] || { echo "package.sh: no $share/$doc (build the target velmor_docs)" >&2; exit 1; }
done
out=${out:-$from}
mkdir -p "$out"

# "velmor, version 0.1.0 (commit ..., Release build)"
version=$("$binary" --version | sed -n 's/^velmor, version \([^ ]*\).*/\1/p')
[[ $version =~ ^[0-9][0-9A-Za-z.+~-]*$ ]] || { echo "package.sh: no version from $binary --version" >&2; exit 1; }
arch=$(dpkg --print-architecture)
maintainer=${VELMOR_MAINTAINER:-}
if [[ -z $maintainer ]]; then
  name=$(git config user.name 2>/dev/null || true)
  email=$(git config user.email 2>/dev/null || true)
  maintainer="${name:-velmor maintainers} <${email:-root@localhost}>"
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
install -d "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/man/man1" "$root/usr/share/doc/velmor/docs" \
  "$root/usr/share/bash-completion/completions" "$root/usr/share/zsh/vendor-completions" \
  "$root/usr/share/fish/vendor_completions.d"
install -m 0755 "$binary" "$root/usr/bin/velmor"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/velmor"
gzip -9n <"$share/man/man1/velmor.1" >"$root/usr/share/man/man1/velmor.1.gz"
install -m 0644 "$share/bash-completion/completions/velmor" "$root/usr/share/bash-completion/completions/velmor"
install -m 0644 "$share/zsh/vendor-completions/_velmor" "$root/usr/share/zsh/vendor-completions/_velmor"
install -m 0644 "$share/fish/vendor_completions.d/velmor.fish" "$root/usr/share/fish/vendor_completions.d/velmor.fish"
# The pages are kept compressed: a link to one of them names it as the package keeps it
# (docs/install.md.gz, changelog.gz); links to files the package leaves out stay as they are.
packaged_links() {
  perl -pe '
    BEGIN { $dir = shift }
    s{\]\(([^():#\s]*?)\.md([#)])}{
      my ($name, $end) = ($1, $2);
      my $target = "$dir/$name.md";
      1 while $target =~ s{(^|/)(?!\.\./)[^/]+/\.\./}{$1};
      $target =~ s{^\./}{};
      if ($target eq "CHANGELOG.md") { (my $kept = $name) =~ s{CHANGELOG$}{changelog}; "]($kept.gz$end" }
      elsif ($target eq "README.md" || $target =~ m{^docs/[^/]+\.md$}) { "]($name.md.gz$end" }
      else { "]($name.md$end" }
    }ge' "$(dirname "$1")" "$1"
}
packaged_links README.md | gzip -9n >"$root/usr/share/doc/velmor/README.md.gz"
for page in docs/*.md; do
  packaged_links "$page" | gzip -9n >"$root/usr/share/doc/velmor/docs/${page#docs/}.gz"
done
gzip -9n <CHANGELOG.md >"$root/usr/share/doc/velmor/changelog.gz"
cat >"$root/usr/share/doc/velmor/copyright" <<'EOF'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: velmor

Files: *
Copyright: the velmor authors
License: no-license-stated
 The source of velmor states no licence. Ask its maintainers before you redistribute it.
EOF
chmod 0644 "$root/usr/share/doc/velmor/"*.gz "$root/usr/share/doc/velmor/copyright" \
  "$root/usr/share/doc/velmor/docs/"* "$root/usr/share/man/man1/velmor.1.gz"

# The packages of the shared libraries the binary loads (libc6, libstdc++6, ...), with the lowest
# versions their symbols files allow; dpkg-shlibdeps wants a source package's control file.
mkdir -p "$stage/src/debian"
printf 'Source: velmor\n\nPackage: velmor\nArchitecture: any\n' >"$stage/src/debian/control"
depends=$(cd "$stage/src" && dpkg-shlibdeps -O "$root/usr/bin/velmor" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "package.sh: dpkg-shlibdeps found no run-time dependencies" >&2; exit 1; }
# The libraries the binary opens itself (simdjson, for the JSON-lines reader): their packages.
if [[ -f $from/opened-libraries.txt ]]; then
  while read -r soname; do
    [[ -n $soname ]] || continue
    # The readers take every line: one that stops early fails the pipe (pipefail) with SIGPIPE.
    path=$(ldconfig -p | awk -v n="$soname" '$1 == n && !found { print $NF; found = 1 }')
    owner=$( [[ -n $path ]] && dpkg -S "$(readlink -f "$path")" 2>/dev/null | awk -F: 'NR == 1 { print $1 }' || true)
    [[ -n $owner ]] || { echo "package.sh: no installed package holds $soname" >&2; exit 1; }
    depends="$depends, $owner"
  done <"$from/opened-libraries.txt"
fi

# The source packages whose archives the binary links in (OpenSSL, ICU, ...): a security update
# of one reaches velmor only when it is built again, which this field lets a system track.
static_built=
if [[ -f $from/static-libraries.txt ]]; then
  static_built=$(while read -r archive; do
    [[ -n $archive ]] || continue
    owner=$(dpkg -S "$(readlink -f "$archive")" 2>/dev/null | awk -F: 'NR == 1 { print $1 }' || true)
    [[ -n $owner ]] || { echo "package.sh: no installed package holds $archive" >&2; exit 1; }
    dpkg-query -W -f='${source:Package} (= ${source:Version})\n' "$owner"
  done <"$from/static-libraries.txt" | sort -u | paste -sd, - | sed 's/,/, /g')
fi

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: velmor
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
${static_built:+Static-Built-Using: $static_built
}Section: devel
Priority: optional
Description: keeps coding agents in step with a project's architecture, rules and process
 velmor runs inside a git repository beside AI coding agents (Claude Code, Codex CLI,
 Gemini CLI, OpenCode, Cursor): it installs hook rows into each agent's hook file and
 git hooks, keeps per change a work loop and a hash-chained ledger of milestones, and
 checks each commit's attestation.
EOF

deb=$out/velmor_${version}_${arch}.deb
dpkg-deb --root-owner-group -Z"${DEB_COMPRESS:-xz}" --build "$root" "$deb" >/dev/null
echo "$deb"
