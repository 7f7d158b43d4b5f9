#!/usr/bin/env bash
# Runs the host's programs from an installed tree under systemd-run with the sandbox of the
# unit parvolin-serve.service (every setting of its [Service] section but how it starts and
# stops), and checks that it can create and write a SQLite database in its state folder:
#   tests/install/systemd-unit-test.sh TREE
# TREE is an installed tree's usr/ folder; it must lie where the sandbox can read it (not under
# /tmp, /var/tmp or /home, which the unit hides). Without a running systemd (a container, a
# chroot) nothing can run it: the script says so and what PID 1 is. Either way the unit's
# settings are first read by `systemd-analyze verify`, which names any it cannot parse.
set -euo pipefail
tree=$(cd "$1" && pwd)
unit=$(find "$tree" -name parvolin-serve.service -print -quit)
[ -f "$unit" ] || { echo "systemd-unit-test: no parvolin-serve.service in $tree" >&2; exit 2; }

# Every setting of the unit as systemd reads it (it names what it cannot parse, and goes on).
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
sed "s|^ExecStart=/usr/bin/|ExecStart=$tree/bin/|" "$unit" >"$check/parvolin-serve.service"
if command -v systemd-analyze >/dev/null; then
  found=$(systemd-analyze verify --man=no "$check/parvolin-serve.service" 2>&1) || true
  [ -z "$found" ] || { echo "systemd-unit-test: systemd finds faults in the unit:"$'\n'"$found" >&2; exit 1; }
  echo "ok: systemd-analyze verify finds no fault in the unit"
fi
if [ ! -d /run/systemd/system ]; then
  echo "skipped: the unit's sandbox: systemd is not running here (PID 1 is $(ps -p 1 -o comm=))"
  exit 0
fi
state=parvolin-serve-test.$$
properties=()
while IFS= read -r line; do
  case "$line" in
    '' | '#'* | '['* | ExecStart=* | Type=* | KillSignal=* | TimeoutStopSec=* | Restart=*) ;;
    StateDirectory=*) properties+=(-p "StateDirectory=$state") ;;
    *) properties+=(-p "$line") ;;
  esac
done < <(sed -n '/^\[Service\]/,/^\[/p' "$unit")
trap 'rm -rf "$check" "/var/lib/private/$state" "/var/lib/$state"' EXIT
run() {
  systemd-run --quiet --wait --pipe --collect "${properties[@]}" "$tree/bin/parvolin-serve" \
    --connect "Provider=SQLite;Data Source=/var/lib/$state/host.db" "$@"
}
echo "password of the unit test" | run user add tester --user-id 1 --role clerk
run user list | grep -q tester || { echo "systemd-unit-test: the user written is not read back" >&2; exit 1; }
echo "ok: under the unit's sandbox the host wrote its SQLite database in its state folder"
