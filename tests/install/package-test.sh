#!/usr/bin/env bash
# Tries the Debian packages without touching this machine's own system:
#   tests/install/package-test.sh PACKAGE.deb [LIST...]
# PACKAGE.deb is parvolin's; parvolin-dev's lies beside it.
# 1. inspects both (dpkg-deb -I and -c): the programs and servers in parvolin, the files for
#    servers by others in parvolin-dev, no registry, lock file nor path of the build machine
#    in either, the trigger on the servers' folder; and runs lintian on both, which must find
#    no error and no warning;
# 2. extracts both (dpkg-deb -x) into a throwaway folder, runs parvolin's postinst there as
#    dpkg would, and runs the command lists (install-tree.sh; by default every *.cmds beside
#    this script) from the extracted tree;
# 3. installs both with dpkg into a throwaway root of its own (--root, with a fresh package
#    database there; the maintainer scripts run without a chroot, on DPKG_ROOT), runs the lists
#    there too; installs a server by others as its own package into the servers' folder (the
#    trigger registers it), upgrades parvolin (the server stays registered), removes the
#    server's package (the trigger unregisters it), purges both and checks that nothing of
#    them is left.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 PACKAGE.deb [LIST...]" >&2; exit 2; }
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -f "$deb" ] || { echo "package-test: no package '$1'" >&2; exit 2; }
dev_deb=$(dirname "$deb")/$(basename "$deb" | sed 's/^parvolin_/parvolin-dev_/')
[ -f "$dev_deb" ] || { echo "package-test: no parvolin-dev package beside '$1'" >&2; exit 2; }
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/parvolin-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "package-test: $*" >&2
  exit 1
}

# 1. What the packages hold.
info=$(dpkg-deb -I "$deb")
contents=$(dpkg-deb -c "$deb")
dev_info=$(dpkg-deb -I "$dev_deb")
dev_contents=$(dpkg-deb -c "$dev_deb")
for field in "Package: parvolin" "Depends: .*libsqlite3-0" "Depends: .*libpq5"; do
  grep -q "^ $field" <<<"$info" || fail "parvolin's control data lacks '$field':"$'\n'"$info"
done
grep -q "^ Depends: parvolin (= " <<<"$dev_info" || fail "parvolin-dev does not depend on its parvolin"
for file in usr/bin/parvolin usr/bin/parvolin-regsvr usr/bin/parvolin-serve 'parvolin/Parvolin.so' \
  'parvolin/libplatform.so.1 -> ' lib/systemd/system/parvolin-serve.service etc/parvolin/serve.conf \
  usr/share/doc/parvolin/copyright usr/share/doc/parvolin/changelog.gz usr/share/man/man1/parvolin.1.gz \
  usr/share/man/man1/parvolin-serve.1.gz usr/share/man/man1/parvolin-regsvr.1.gz; do
  grep -qF "$file" <<<"$contents" || fail "parvolin lacks $file"
done
for file in 'include/parvolin/platform/com/server.h' 'cmake/Parvolin/ParvolinConfig.cmake' \
  'pkgconfig/parvolin-platform.pc' 'parvolin/libplatform.so -> ' usr/share/doc/parvolin-dev/copyright; do
  grep -qF "$file" <<<"$dev_contents" || fail "parvolin-dev lacks $file"
  ! grep -qF "$file" <<<"$contents" || fail "parvolin holds $file, which is parvolin-dev's"
done
! grep -qE '\.reg$|\.lock$|\.generation$' <<<"$contents$dev_contents" ||
  fail "a package holds a registry or its companions: the registry is state, not a file of a package"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers | grep -q "^interest-noawait /usr/lib/.*/parvolin$" ||
  fail "parvolin has no trigger on the servers' folder"
echo "ok: $(basename "$deb") holds $(grep -c '^-' <<<"$contents") files, $(basename "$dev_deb") $(grep -c '^-' <<<"$dev_contents")"
lintian_out=$(lintian -EvIL +pedantic --tag-display-limit 0 "$deb" "$dev_deb" 2>&1 || true)
if grep -E '^[EW]: ' <<<"$lintian_out"; then
  fail "lintian finds the errors and warnings above"
fi
echo "ok: lintian finds no error and no warning ($(grep -cE '^[IPX]: ' <<<"$lintian_out" || true) notes below that)"

# 2. The extracted trees, configured as dpkg's postinst configures them.
extracted="$work/extracted"
dpkg-deb -x "$deb" "$extracted"
dpkg-deb -x "$dev_deb" "$extracted"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst >"$work/postinst"
DPKG_ROOT="$extracted" sh "$work/postinst" configure
if baked=$(grep -rl --binary-files=text -F "$source_dir" "$extracted"); then
  fail "files name the build's checkout: $baked"
fi
pc=$(find "$extracted" -name parvolin-platform.pc)
! grep -q -- '-std=' "$pc" || fail "the pkg-config file forces a language standard: $(grep Cflags "$pc")"
"$here/install-tree.sh" --tree "$extracted/usr" "$@"
# The sample settings are read as they stand, but for the database's place.
sed "s|/var/lib/parvolin-serve/|$work/|" "$extracted/etc/parvolin/serve.conf" >"$work/serve.conf"
# The host creates no database: it names the one the settings mean, which `parvolin init` makes.
if out=$("$extracted/usr/bin/parvolin-serve" --config "$work/serve.conf" user list 2>&1); then
  fail "the host served a database that is not there"
fi
case "$out" in
  *"$work/parvolin.db"*) ;;
  *) fail "the sample serve.conf does not name the database as it means to: $out" ;;
esac
connect=$(sed -n 's/^connect = "\(.*\)"$/\1/p' "$work/serve.conf")
"$extracted/usr/bin/parvolin" init --connect "$connect" >/dev/null
"$extracted/usr/bin/parvolin-serve" --config "$work/serve.conf" user list >/dev/null ||
  fail "the host cannot read the database parvolin init made for the sample settings"

# 3. dpkg itself, into a root of its own (it sets the files' owners, which needs root).
if [ "$(id -u)" != 0 ]; then
  echo "skipped: dpkg into a throwaway root (run as root for it)"
  exit 0
fi
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status"
# The root holds no other package: one that provides parvolin's dependencies stands for this
# machine's own libraries, which the programs use. The maintainer scripts run with this
# machine's shell on DPKG_ROOT.
machine="$work/this-machine"
mkdir -p "$machine/DEBIAN"
provides=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/^ *([^ ]+).*/\1 (= 999)/' | paste -sd, -)
printf '%s\n' "Package: this-machine" "Version: 1.0" "Architecture: all" \
  "Maintainer: Package test <package-test@example.org>" "Provides: ${provides//,/, }" \
  "Description: the libraries of the machine the package test runs on" >"$machine/DEBIAN/control"
dpkg-deb --root-owner-group -b "$machine" "$work/this-machine.deb" >/dev/null
in_root() {
  dpkg --root="$root" --force-script-chrootless "$@" >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg $* in the throwaway root failed"; }
}
in_root -i "$work/this-machine.deb"
in_root -i "$deb" "$dev_deb"
for package in parvolin parvolin-dev; do
  dpkg --root="$root" -s "$package" | grep -q '^Status: install ok installed' ||
    fail "dpkg does not list $package as installed in the throwaway root"
done
registry="$root/var/lib/parvolin/parvolin.reg"
grep -q 'Parvolin.so$' "$registry" || fail "the postinst did not register the servers in $registry"
"$here/install-tree.sh" --tree "$root/usr" "$@"
# The unit's sandbox, on a copy of the tree where the sandbox can see it.
if [ -d /run/systemd/system ]; then
  unit_tree=$(mktemp -d /run/parvolin-unit.XXXXXX)
  cp -a "$root/usr" "$unit_tree/"
  "$here/systemd-unit-test.sh" "$unit_tree/usr" || { rm -rf "$unit_tree"; fail "the unit's sandbox"; }
  rm -rf "$unit_tree"
else
  "$here/systemd-unit-test.sh" "$root/usr"
fi

# A server by others, in a package of its own that puts it into the servers' folder.
server_dir=$(dirname "$(find "$root/usr" -name 'libplatform.so.1' -print -quit)")
cmake -S "$source_dir/examples/greeter" -B "$work/greeter" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_BUILD_TYPE=Release >"$work/greeter.log" 2>&1 &&
  cmake --build "$work/greeter" >>"$work/greeter.log" 2>&1 ||
  { cat "$work/greeter.log" >&2; fail "the server by others did not build against parvolin-dev"; }
greeter_pkg="$work/greeter-pkg"
mkdir -p "$greeter_pkg/DEBIAN" "$greeter_pkg/${server_dir#"$root"/}"
cp "$work/greeter/Greeter.so" "$greeter_pkg/${server_dir#"$root"/}/"
printf '%s\n' "Package: example-greeter" "Version: 1.0" "Architecture: $(dpkg --print-architecture)" \
  "Maintainer: Example <example@example.org>" "Depends: parvolin" \
  "Description: a server by others for the package test" >"$greeter_pkg/DEBIAN/control"
dpkg-deb --root-owner-group -b "$greeter_pkg" "$work/example-greeter.deb" >/dev/null
greet() {
  env -u PARVOLIN_REGISTRY "$root/usr/bin/parvolin" --progid Example.Greeter call Greet "$1" 2>&1
}
in_root -i "$work/example-greeter.deb"
greet trigger | grep -q 'Hello, trigger!' ||
  fail "the trigger did not register the server installed by another package: $(greet trigger)"
in_root -i "$deb"
greet upgrade | grep -q 'Hello, upgrade!' ||
  fail "upgrading parvolin lost the server by others: $(greet upgrade)"
in_root -r example-greeter
! greet removed >/dev/null || fail "the removed server by others is still registered"
grep -q 'Parvolin.so$' "$registry" || fail "removing another package's server lost parvolin's own"

in_root -P parvolin-dev parvolin this-machine
left=$(find "$root/usr" "$root/etc" "$root/var/lib/parvolin" -mindepth 1 -not -type d 2>/dev/null || true)
[ -z "$left" ] || fail "purging the packages left files behind:"$'\n'"$left"
[ ! -e "$root/var/lib/parvolin" ] || fail "purging parvolin left its state folder"
echo "ok: installed into a throwaway root with dpkg, ran there; a server by others registered by the trigger and kept across an upgrade; purged without a trace"
