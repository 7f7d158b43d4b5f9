#!/usr/bin/env bash
# Runs a command with PgBouncer in transaction mode between it and the PostgreSQL server that
# PARVOLIN_PG_CONNECT names (run it inside scripts/with-postgres.sh): a throwaway pooler on a
# Unix socket of its own, stopped and removed on every exit path. The command sees
# PARVOLIN_PG_CONNECT naming the pooler, with Pooler=Transaction.
#   scripts/with-postgres.sh scripts/with-pgbouncer.sh COMMAND [ARG...]
set -euo pipefail
[ -n "${PARVOLIN_PG_CONNECT:-}" ] || { echo "with-pgbouncer: PARVOLIN_PG_CONNECT is not set" >&2; exit 1; }
command -v pgbouncer >/dev/null || { echo "with-pgbouncer: pgbouncer is not installed" >&2; exit 1; }
# The server's socket folder, port and login, from its connection string.
setting() { tr ';' '\n' <<<"$PARVOLIN_PG_CONNECT" | sed -n "s/^$1=//p"; }
server_host=$(setting Host)
server_port=$(setting Port)
user=$(setting User)

dir=$(mktemp -d "${TMPDIR:-/tmp}/parvolin-pgbouncer.XXXXXX")
as_owner=()
if [ "$(id -u)" = 0 ]; then
  chown postgres: "$dir"
  as_owner=(runuser -u postgres --)
fi
stop() {
  [ -f "$dir/pgbouncer.pid" ] && kill "$(cat "$dir/pgbouncer.pid")" 2>/dev/null || true
  rm -rf "$dir"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port=$((55000 + RANDOM % 1000))
# Every database of the server, each login as itself (the server trusts its socket's clients);
# logins other than the test's own are looked up through it, so that the check logins tests
# create pass too. Transaction mode: a server session serves one transaction, then the next
# client's.
printf '"%s" ""\n' "$user" >"$dir/users.txt"
cat >"$dir/pgbouncer.ini" <<INI
[databases]
* = host=$server_host port=$server_port
[pgbouncer]
listen_addr =
unix_socket_dir = $dir
listen_port = $port
auth_type = trust
auth_file = $dir/users.txt
auth_user = $user
auth_query = SELECT usename, passwd FROM pg_shadow WHERE usename=\$1
pool_mode = transaction
max_client_conn = 1000
default_pool_size = 20
max_db_connections = 40
server_reset_query =
ignore_startup_parameters = extra_float_digits
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
INI
chown -R "$(stat -c %U "$dir")" "$dir"
"${as_owner[@]}" pgbouncer -d "$dir/pgbouncer.ini" ||
  { cat "$dir/pgbouncer.log" >&2; exit 1; }
for _ in $(seq 50); do [ -S "$dir/.s.PGSQL.$port" ] && break; sleep 0.1; done
[ -S "$dir/.s.PGSQL.$port" ] || { cat "$dir/pgbouncer.log" >&2; exit 1; }

export PARVOLIN_PG_CONNECT="Provider=PostgreSQL;Host=$dir;Port=$port;Database=$(setting Database);User=$user;Pooler=Transaction"
"$@"
