#!/usr/bin/env bash
# Runs commands in a fresh clone of this checkout's HEAD on a fresh minimal Debian 12, as a new
# user's machine would be: a root made by mmdebstrap (--variant=apt, git and ca-certificates
# alone), /proc, /dev and /dev/pts bound into it, /dev/shm mounted, then chroot. Whatever the
# README's commands need and do not install themselves fails here, rather than hiding behind what
# this machine already has. The root, its mounts and every process left in it are removed on
# every exit path, a failed command's included.
#   scripts/fresh-debian.sh COMMAND...   each COMMAND a shell line run in the clone, in order;
#                                        the first that fails ends the run with its status
# Needs root (mmdebstrap's root mode, mount, chroot). The clone is of what is committed: changes
# not committed are not in it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: $0 COMMAND..." >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "fresh-debian: needs root (mmdebstrap, mount, chroot)" >&2; exit 2; }
"$top/scripts/install-deps.sh" --fresh

suite=bookworm
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
dir=$(mktemp -d "${TMPDIR:-/var/tmp}/parvolin-fresh.XXXXXX")
root=$dir/root
checkout=/root/parvolin

# Processes still running in the root (a server a failed test left), then the mounts, deepest
# first, then the files, never crossing into a mount that would not let go.
remove_root() {
  set +e
  local pid
  for pid in /proc/[0-9]*; do
    if [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ]; then kill -9 "${pid#/proc/}" 2>/dev/null; fi
  done
  local mount
  for mount in $(findmnt -rn -o TARGET | grep -F "$root/" | sort -r); do
    umount "$mount" 2>/dev/null || umount -l "$mount"
  done
  if findmnt -rn -o TARGET | grep -qF "$root/"; then
    echo "fresh-debian: mounts under $root remain; the root is left in place" >&2
    return
  fi
  rm -rf --one-file-system "$dir"
}
trap remove_root EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start=$SECONDS
# The clock here may run ahead of the archive's Valid-Until; the signatures are checked all the same.
mmdebstrap --quiet --variant=apt --include=git,ca-certificates \
  --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Check-Date "false"' \
  "$suite" "$root" "deb $mirror $suite main" "deb $mirror $suite-updates main" \
  "deb $security $suite-security main"
# What the machine itself is given by the place it stands in, and a new one there would be too:
# its name server, its hosts, and the authorities its network's TLS is signed by (the local
# additions to the trusted certificates).
cp /etc/resolv.conf /etc/hosts "$root/etc/"
for certificate in /usr/local/share/ca-certificates/*.crt; do
  [ -f "$certificate" ] && cp "$certificate" "$root/usr/local/share/ca-certificates/"
done
chroot "$root" update-ca-certificates >/dev/null
# Private to the root: nothing mounted inside it reaches this machine's own /dev.
for fs in proc dev dev/pts; do
  mount --bind "/$fs" "$root/$fs"
  mount --make-rslave "$root/$fs"
done
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
git clone --quiet "$top" "$root$checkout"
echo "fresh-debian: a fresh $suite with the clone made in $((SECONDS - start)) s"

for command in "$@"; do
  start=$SECONDS
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd $checkout && $command"
  echo "fresh-debian: '$command' passed in $((SECONDS - start)) s"
done
