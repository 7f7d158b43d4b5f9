#!/usr/bin/env bash
# Tries the Debian package without touching this machine's own system:
#   tests/install/package-test.sh PACKAGE.deb [LIST...]
# 1. inspects it (dpkg-deb -I and -c): the programs, the servers, the registry and the files for
#    servers by others are in it, and no lock file nor path of the build machine;
# 2. extracts it (dpkg-deb -x) into a throwaway folder and runs the command lists
#    (install-tree.sh; by default every *.cmds beside this script) from the extracted tree;
# 3. installs it with dpkg into a throwaway root of its own (--root, with a fresh package
#    database there), runs the lists there too, removes it again and checks that nothing of it
#    is left.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 PACKAGE.deb [LIST...]" >&2; exit 2; }
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -f "$deb" ] || { echo "package-test: no package '$1'" >&2; exit 2; }
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/parvolin-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "package-test: $*" >&2
  exit 1
}

# 1. What the package holds.
info=$(dpkg-deb -I "$deb")
contents=$(dpkg-deb -c "$deb")
for field in "Package: parvolin" "Depends: .*libsqlite3-0" "Depends: .*libpq5"; do
  grep -q "^ $field" <<<"$info" || fail "the control data lacks '$field':"$'\n'"$info"
done
for file in usr/bin/parvolin usr/bin/parvolin-regsvr 'parvolin/Parvolin.so' 'parvolin/parvolin.reg' \
  'parvolin/libplatform.so.1 -> ' 'include/parvolin/platform/com/server.h' \
  'cmake/Parvolin/ParvolinConfig.cmake' 'pkgconfig/parvolin-platform.pc'; do
  grep -qF "$file" <<<"$contents" || fail "the package lacks $file"
done
! grep -q '\.lock$' <<<"$contents" || fail "the package holds a lock file"
echo "ok: $(basename "$deb") holds $(grep -c '^-' <<<"$contents") files"

# 2. An extracted tree: no maintainer script ran, nothing was registered at install time.
dpkg-deb -x "$deb" "$work/extracted"
if baked=$(grep -rl --binary-files=text -F "$(cd "$here/../.." && pwd)" "$work/extracted"); then
  fail "files name the build's checkout: $baked"
fi
"$here/install-tree.sh" --tree "$work/extracted/usr" "$@"

# 3. dpkg itself, into a root of its own (it sets the files' owners, which needs root).
if [ "$(id -u)" != 0 ]; then
  echo "skipped: dpkg into a throwaway root (run as root for it)"
  exit 0
fi
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status"
# The root holds no other package, so its dependencies are this machine's own libraries.
dpkg --root="$root" --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i into a throwaway root failed"; }
dpkg --root="$root" -s parvolin | grep -q '^Status: install ok installed' ||
  fail "dpkg does not list parvolin as installed in the throwaway root"
"$here/install-tree.sh" --tree "$root/usr" "$@"
dpkg --root="$root" --force-depends -r parvolin >>"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -r in the throwaway root failed"; }
left=$(find "$root/usr" -mindepth 1 -not -type d 2>/dev/null || true)
[ -z "$left" ] || fail "removing the package left files behind:"$'\n'"$left"
echo "ok: installed into a throwaway root with dpkg, ran there, removed without a trace"
