#!/usr/bin/env bash
# Runs a command beside a throwaway PostgreSQL server: a fresh cluster in a temporary folder,
# listening only on a Unix socket there, stopped and removed on every exit path.
#   scripts/with-postgres.sh COMMAND [ARG...]
# The command sees PARVOLIN_PG_CONNECT, a connection string for the data tier naming the
# cluster's database, and PARVOLIN_PG_RESTART, a command that restarts the server.
set -euo pipefail
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
[ -x "$pg_bin/initdb" ] || { echo "with-postgres: no PostgreSQL server installed" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/parvolin-pg.XXXXXX")
# The server refuses to run as root; as root it runs under the packaged service account.
as_owner=()
if [ "$(id -u)" = 0 ]; then
  chown postgres: "$dir"
  as_owner=(runuser -u postgres --)
fi
stop() {
  "${as_owner[@]}" "$pg_bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
# A signal ends the script (running the cleanup once, on exit) rather than carrying on.
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port=$((54000 + RANDOM % 1000))
"${as_owner[@]}" "$pg_bin/initdb" -D "$dir/data" -U parvolin --auth=trust -E UTF8 >"$dir/initdb.log" 2>&1 ||
  { cat "$dir/initdb.log" >&2; exit 1; }
"${as_owner[@]}" "$pg_bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
  -o "-k $dir -p $port -c listen_addresses= -c fsync=off -c max_connections=200" start >/dev/null ||
  { cat "$dir/server.log" >&2; exit 1; }
"${as_owner[@]}" "$pg_bin/createdb" -h "$dir" -p "$port" -U parvolin parvolin_test

# Tests that show a restart survived restart the server with this.
printf '#!/bin/sh\nexec %s "%s/pg_ctl" -D "%s/data" -w -m fast restart >/dev/null\n' \
  "${as_owner[*]}" "$pg_bin" "$dir" >"$dir/restart"
chmod 755 "$dir/restart"
export PARVOLIN_PG_RESTART="$dir/restart"
export PARVOLIN_PG_CONNECT="Provider=PostgreSQL;Host=$dir;Port=$port;Database=parvolin_test;User=parvolin"
"$@"
