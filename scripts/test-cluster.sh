#!/usr/bin/env bash
# The deployment on many machines, built on this one: each machine a network namespace of its
# own on one bridge (itself in a namespace of its own), reaching loopback and those addresses
# only. Three PostgreSQL nodes under Patroni with etcd as its store (synchronous replication: a
# commit a client saw is on two nodes), parvolin-serve hosts, HAProxy in front of them, and a
# client machine driving the load. Everything is torn down on every exit path.
#   scripts/test-cluster.sh [--long | --load] [BUILD]    (BUILD: the build folder, default build)
# Runs, printing their figures: a failover with the primary killed under load, one with the
# primary cut off by the network, a host killed under load, a commit no standby confirmed, and
# a read on a standby that is behind. --long runs those loads for longer and then measures how
# it grows: saves/s with p99 through the balancer with 1, 2 and 4 hosts (as scripts/bench.sh
# does, with the in-process rate on the same primary beside them); --load measures that alone.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# A failover takes the store's time to live (10 s) and a little more: the loads outlast it.
seconds=25 rate_seconds=30 mode=short
case "${1:-}" in
  --long) seconds=90 mode=long && shift ;;
  --load) mode=load && shift ;;
esac
"$top/scripts/install-deps.sh" --cluster
build=$(cd "${1:-$top/build}" && pwd)
serve=$build/bin/parvolin-serve
tool=$build/bin/parvolin
registry=$build/lib/parvolin.reg
[ -x "$serve" ] && [ -x "$tool" ] || { echo "test-cluster: build $build first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "test-cluster: network namespaces need root" >&2; exit 1; }
pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
load_py=(/usr/bin/python3 "$top/scripts/cluster_load.py")

run=pvc$(printf '%04x' $((RANDOM)))
dir=$(mktemp -d "${TMPDIR:-/tmp}/parvolin-cluster.XXXXXX")
chmod 755 "$dir"
namespaces=()
cleanup() {
  local ns pid
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
say() { echo "test-cluster: $*"; }
fail() { echo "test-cluster: FAILED: $*" >&2; tail -n 8 "$dir"/*.log >&2 2>/dev/null || true; exit 1; }
# Waits up to $1 seconds for a command to succeed.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 5))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

# --- the machines -------------------------------------------------------------------------------
subnet=10.77.0
switch=$run-sw
ip netns add "$switch"
namespaces+=("$switch")
ip -n "$switch" link set lo up
ip -n "$switch" link add br0 type bridge
ip -n "$switch" link set br0 up
machine() {  # NAME ADDRESS
  local ns=$run-$1
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$switch" link add "$1" type veth peer name eth0 netns "$ns"
  ip -n "$switch" link set "$1" master br0 up
  ip -n "$ns" addr add "$2/24" dev eth0
  ip -n "$ns" link set eth0 up
}
on() { local ns=$run-$1; shift; ip netns exec "$ns" "$@"; }
machine store $subnet.10
for n in 1 2 3; do machine db$n $subnet.1$n; done
for n in 1 2 3 4; do machine host$n $subnet.2$n; done
machine balancer $subnet.30
machine client $subnet.40

# --- the store and the database nodes -----------------------------------------------------------
# Secrets of this run alone, in files only their users read.
secret() { head -c 18 /dev/urandom | base64 | tr -d '/+='; }
super_pw=$(secret) repl_pw=$(secret) app_pw=$(secret) check_pw=$(secret) login_pw=$(secret)
on store etcd --name store --data-dir "$dir/etcd" --listen-client-urls "http://$subnet.10:2379" \
  --advertise-client-urls "http://$subnet.10:2379" --listen-peer-urls "http://$subnet.10:2380" \
  --initial-advertise-peer-urls "http://$subnet.10:2380" \
  --initial-cluster "store=http://$subnet.10:2380" >"$dir/etcd.log" 2>&1 &
wait_for 20 on client curl -sf "http://$subnet.10:2379/health" || fail "etcd did not start"

patroni_config() {  # N
  local n=$1
  cat <<YAML
scope: parvolin
name: db$n
restapi:
  listen: $subnet.1$n:8008
  connect_address: $subnet.1$n:8008
etcd3:
  host: $subnet.10:2379
bootstrap:
  dcs:
    ttl: 10
    loop_wait: 1
    retry_timeout: 4
    maximum_lag_on_failover: 1048576
    synchronous_mode: true
    synchronous_mode_strict: true
    postgresql:
      use_pg_rewind: true
      parameters:
        synchronous_commit: "on"
        wal_level: replica
        hot_standby: "on"
        wal_log_hints: "on"
        max_connections: 300
        max_wal_senders: 10
        max_replication_slots: 10
        wal_keep_size: 256MB
        password_encryption: scram-sha-256
  initdb:
    - encoding: UTF8
    - data-checksums
postgresql:
  listen: $subnet.1$n:5432
  connect_address: $subnet.1$n:5432
  data_dir: $dir/db$n/data
  bin_dir: $pg_bin
  pgpass: $dir/db$n/pgpass
  authentication:
    superuser:
      username: postgres
      password: "$super_pw"
    replication:
      username: replicator
      password: "$repl_pw"
    rewind:
      username: postgres
      password: "$super_pw"
  pg_hba:
    - local all all peer
    - host replication replicator $subnet.0/24 scram-sha-256
    - host all all $subnet.0/24 scram-sha-256
  parameters:
    unix_socket_directories: $dir/db$n
YAML
}
start_node() {  # N
  on db$1 runuser -u postgres -- patroni "$dir/db$1/patroni.yml" >>"$dir/db$1.log" 2>&1 &
}
for n in 1 2 3; do
  mkdir -p "$dir/db$n"
  patroni_config $n >"$dir/db$n/patroni.yml"
  chmod 700 "$dir/db$n"
  chmod 600 "$dir/db$n/patroni.yml"
  chown -R postgres: "$dir/db$n"
  start_node $n
done
# The member that holds the leader key now, as node number; and the number of a healthy
# synchronous standby.
leader() {
  on client curl -sf "http://$subnet.10:2379/v3/kv/range" \
    -d "{\"key\": \"$(printf '/service/parvolin/leader' | base64 -w0)\"}" |
    /usr/bin/python3 -c 'import sys, json, base64; kv = json.load(sys.stdin).get("kvs");
print(base64.b64decode(kv[0]["value"]).decode()[2:] if kv else "")' | grep .
}
other_leader() { local now; now=$(leader) && [ "$now" != "$1" ]; }
cluster_json() { on client curl -sf "http://$subnet.1$1:8008/cluster"; }
members_ready() {  # PRIMARY: every other member streaming, one of them synchronous
  cluster_json "$1" | /usr/bin/python3 -c 'import sys, json
m = json.load(sys.stdin)["members"]
ok = [x for x in m if x["role"] in ("sync_standby", "replica") and x["state"] in ("running", "streaming")]
sys.exit(0 if len(ok) == 2 and any(x["role"] == "sync_standby" for x in ok) else 1)'
}
wait_for 60 leader || fail "no primary was elected"
primary=$(leader)
wait_for 90 members_ready "$primary" || fail "the standbys did not follow db$primary"
say "three nodes up: db$primary primary, synchronous replication to a standby"

# The data tier's login (which makes the checks' login) and database, and the password file
# every machine of the hosts reads.
admin_sql() {
  on db$primary runuser -u postgres -- env PGPASSWORD="$super_pw" "$pg_bin/psql" -qX \
    -h $subnet.1$primary -U postgres -d postgres -v ON_ERROR_STOP=1 "$@" >/dev/null
}
admin_sql -c "CREATE ROLE parvolin LOGIN CREATEDB CREATEROLE PASSWORD '$app_pw'" \
  -c "CREATE DATABASE parvolin OWNER parvolin"
printf '*:5432:*:%s:%s\n' parvolin "$app_pw" postgres "$super_pw" parvolin_checks "$check_pw" \
  >"$dir/pgpass"
chmod 600 "$dir/pgpass"
export PGPASSFILE=$dir/pgpass
nodes=$subnet.11,$subnet.12,$subnet.13
database="Provider=PostgreSQL;Host=$nodes;Port=5432;Database=parvolin;User=parvolin;ConnectTimeout=2"
connect="$database;TargetSessionAttrs=read-write;CheckUser=parvolin_checks"
read_connect="$database;TargetSessionAttrs=standby;CheckUser=parvolin_checks"
dsn="host=$nodes port=5432 dbname=parvolin user=parvolin target_session_attrs=read-write connect_timeout=2"
# libpq tries the next node only when one cannot be reached: a standby that has not yet replayed
# the new database refuses the login with an error that ends the search.
database_on() { on client "$pg_bin/psql" -qXAt "host=$subnet.1$1 dbname=parvolin user=parvolin" -c 'SELECT 1'; }
for n in 1 2 3; do wait_for 30 database_on $n || fail "db$n did not get the database"; done
export PARVOLIN_REGISTRY=$registry
on client "$tool" init --demo --check-login parvolin_checks "$database;TargetSessionAttrs=read-write" \
  >"$dir/init.log" 2>&1 || fail "the demo database was not made"
admin_sql -c "ALTER ROLE parvolin_checks PASSWORD '$check_pw'"
printf '%s\n' "$login_pw" | on client "$serve" --registry "$registry" --connect "$connect" \
  user add loader --user-id 7 --role clerk >/dev/null

# --- the hosts and the balancer -----------------------------------------------------------------
host_pids=()
start_host() {  # N [EXTRA ARGS]
  local n=$1
  shift
  on host$n "$serve" --registry "$registry" --connect "$connect" --address $subnet.2$n \
    --port 8750 --allow-plain-http --workers 16 --max-connections 512 --call-timeout-ms 10000 \
    "$@" >"$dir/host$n.log" 2>&1 &
  host_pids[$n]=$!
  disown  # killed on purpose below, without the shell's notice
}
for n in 1 2 3 4; do start_host $n; done
# A host for the reads of point 6 beside host 2: its reads go to the standbys.
on host2 "$serve" --registry "$registry" --connect "$connect" --read-connect "$read_connect" \
  --address $subnet.22 --port 8751 --allow-plain-http >"$dir/reader.log" 2>&1 &
for n in 1 2 3 4; do
  wait_for 30 on client curl -sf "http://$subnet.2$n:8750/api/v1/health" || fail "host $n did not start"
done
# One frontend a count of hosts: 8080 all four (the failovers use it), 8081, 8082, 8084.
backend() {  # NAME PORT COUNT
  printf 'frontend f%s\n  bind %s:%s\n  default_backend b%s\n' "$1" $subnet.30 "$2" "$1"
  # Whether the host itself answers, not the database (which the hosts share: a host answering
  # 503 "database unavailable" is up all the same, and the health endpoint would wait on it).
  printf 'backend b%s\n  balance roundrobin\n  option httpchk GET /api/v1/openapi.json\n' "$1"
  printf '  default-server inter 300ms fall 2 rise 2 observe layer4 error-limit 1 on-error mark-down\n'
  for n in $(seq "$3"); do printf '  server host%s %s:8750 check\n' "$n" $subnet.2$n; done
}
{
  printf 'global\n  maxconn 4000\ndefaults\n  mode http\n  option http-keep-alive\n'
  printf '  timeout connect 2s\n  timeout client 60s\n  timeout server 60s\n  timeout check 2s\n'
  # A request never sent to a host (its connection refused) goes to another one.
  printf '  retries 2\n  option redispatch\n'
  backend all 8080 4
  backend one 8081 1
  backend two 8082 2
  backend four 8084 4
} >"$dir/haproxy.cfg"
on balancer haproxy -db -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 &
wait_for 20 on client curl -sf "http://$subnet.30:8080/api/v1/health" || fail "the balancer did not start"
token=$(on client curl -sf "http://$subnet.30:8080/api/v1/login" -H 'Content-Type: application/json' \
  -d "{\"name\": \"loader\", \"password\": \"$login_pw\"}" |
  /usr/bin/python3 -c 'import sys, json; print(json.load(sys.stdin)["token"])')
say "4 hosts behind the balancer"

# --- failovers under load -----------------------------------------------------------------------
load() {  # PORT SECONDS CLIENTS TAG [MIX]
  on client "${load_py[@]}" load "http://$subnet.30:$1" "$token" "$2" "$3" "$4" "$dir/$4.json" \
    --mix "${5:-full}"
}
# No call may take longer than the hosts' call timeout (10 s) and a connection attempt (2 s).
verify() { on client "${load_py[@]}" verify "$dir/$1.json" "$dsn" 12 "${@:2}"; }
kill_machine() { for pid in $(ip netns pids "$run-$1"); do kill -9 "$pid" 2>/dev/null || true; done; }
# Stops a database node as its operator does: Patroni shuts PostgreSQL down, which leaves a
# standby's restart point on the primary's timeline. A standby killed instead restarts from its
# last one, which after a rejoin without a rewind may still lie on the old timeline at the very
# point the new one forked from, and PostgreSQL then refuses to start it.
stop_node() {  # N
  local pid
  for pid in $(ip netns pids "$run-db$1"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = patroni ] && kill -TERM "$pid"
  done
  wait_for 60 node_gone "$1" || kill_machine db$1
}
node_gone() { [ -z "$(ip netns pids "$run-db$1")" ]; }
# Brings a lost node back (Patroni rewinds it and makes it a standby) and waits for all three.
restore() {  # N
  start_node "$1"
  wait_for 30 leader || fail "no primary after the failover"
  wait_for 120 members_ready "$(leader)" || fail "db$1 did not rejoin as a standby"
}

failover() {  # HOW TAG
  local old
  old=$(leader)
  load 8080 "$seconds" 32 "$2" &
  local loader=$!
  sleep 3
  if [ "$1" = killed ]; then
    kill_machine db$old
  else
    ip -n "$switch" link set db$old down
  fi
  wait "$loader" || fail "the load of $2 failed"
  wait_for 60 other_leader "$old" || fail "no new primary after $2"
  say "primary db$old $1 under load: db$(leader) is the primary now"
  verify "$2" || fail "$2: the database does not hold what was answered"
  if [ "$1" = killed ]; then
    restore "$old"
  else
    kill_machine db$old
    ip -n "$switch" link set db$old up
    restore "$old"
  fi
}

# --- what is lost when a machine is --------------------------------------------------------------
losses() {
  failover killed killed
  failover "cut off" cut

  # --- a host lost under load -------------------------------------------------------------------
  load 8080 "$seconds" 32 hostkill &
  loader=$!
  sleep 3
  kill -9 "${host_pids[3]}"
  wait "$loader" || fail "the load with a host killed failed"
  say "host 3 killed under load (at most the 32 calls in flight may fail):"
  verify hostkill 32 || fail "a host killed: the database does not hold what was answered"
  start_host 3
  wait_for 30 on client curl -sf "http://$subnet.23:8750/api/v1/health" || fail "host 3 did not restart"

  # --- a commit no standby confirmed -------------------------------------------------------------
  # With both standbys gone the primary holds every commit waiting; the call's deadline ends the
  # wait (10 s), and the save, kept by the primary alone, is not answered as done.
  primary=$(leader)
  for n in 1 2 3; do [ "$n" = "$primary" ] || stop_node $n; done
  answer=$(on client "${load_py[@]}" once "http://$subnet.30:8080" "$token" unconfirmed)
  say "a save no standby confirmed: answered $answer"
  [ "${answer%% *}" != 200 ] || fail "a save no standby confirmed was answered as done"
  for n in 1 2 3; do [ "$n" = "$primary" ] || start_node $n; done
  wait_for 120 members_ready "$primary" || fail "the standbys did not come back"

  # --- reads on a standby -----------------------------------------------------------------------
  # The standbys' connection strings hold blanks: passed one by one.
  mapfile -t standby_dsns < <(cluster_json "$(leader)" | /usr/bin/python3 -c 'import sys, json
for m in json.load(sys.stdin)["members"]:
    if m["role"] != "leader": print("host=%s port=5432 dbname=parvolin user=postgres" % m["host"])')
  # Patroni resumes a paused replay by itself: in maintenance mode it leaves it alone.
  patronictl() { on db"$(leader)" runuser -u postgres -- patronictl -c "$dir/db$(leader)/patroni.yml" "$@"; }
  patronictl pause --wait >/dev/null
  on client "${load_py[@]}" stale "http://$subnet.30:8080" "http://$subnet.22:8751" "$token" \
    "${standby_dsns[@]}" || fail "reads on a standby"
  # A read answered otherwise than 200 (asked again above), with what the reads host saw.
  grep '"status":' "$dir/reader.log" | grep -v '"status":200' >&2 || true
  patronictl resume --wait >/dev/null
}

# --- how it grows -------------------------------------------------------------------------------
# 64 clients saving 20-entry templates, through 1, 2 and 4 hosts of 16 workers each; then the
# in-process rate of as many clients with saves as large on the same primary, where
# scripts/bench.sh names its benchmark.
# Beside each rate, the processor time the hosts and the database nodes (PostgreSQL and Patroni)
# spent on it, per save: which of them is the limit.
cpu_ticks() {  # MACHINE...: the processor time of their processes so far, in clock ticks
  local machine pid stat total=0 fields
  for machine in "$@"; do
    for pid in $(ip netns pids "$run-$machine"); do
      stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
      # After the command's name, which may hold blanks: the state first, then utime, stime and
      # those of the children it has reaped (a database server's sessions ended) 12th to 15th.
      read -ra fields <<<"${stat##*) }"
      total=$((total + fields[11] + fields[12] + fields[13] + fields[14]))
    done
  done
  echo "$total"
}
growth() {
  local tick
  tick=$(getconf CLK_TCK)
  for count in one:8081:1 two:8082:2 four:8084:4; do
    IFS=: read -r name port hosts <<<"$count"
    local hosts_before dbs_before
    hosts_before=$(cpu_ticks host1 host2 host3 host4) dbs_before=$(cpu_ticks db1 db2 db3)
    load "$port" "$rate_seconds" 64 "rate-$name" saves
    local host_ms=$((($(cpu_ticks host1 host2 host3 host4) - hosts_before) * 1000 / tick))
    local db_ms=$((($(cpu_ticks db1 db2 db3) - dbs_before) * 1000 / tick))
    printf 'test-cluster: through the balancer, %s host(s): ' "$hosts"
    on client "${load_py[@]}" rate "$dir/rate-$name.json" "$host_ms" "$db_ms" ||
      fail "saves failed with $hosts host(s)"
  done
  if [ -n "${PARVOLIN_BENCH_HOST_LOAD:-}" ]; then
    # The primary alone by its address: a standby that has not yet replayed the benchmark's new
    # database would refuse it and end libpq's search. The checks run as the deployment's check
    # login, whose password the password file holds.
    on client env PARVOLIN_PG_CONNECT="${database/Host=$nodes/Host=$subnet.1$(leader)}" \
      PARVOLIN_BENCH_CHECK_USER=parvolin_checks \
      PARVOLIN_REGISTRY="$(dirname "$PARVOLIN_BENCH_HOST_LOAD")/../lib/parvolin.reg" \
      "$PARVOLIN_BENCH_HOST_LOAD" 1920 || fail "the in-process rate on the cluster's primary"
  fi
}

case $mode in
  short) losses ;;
  long)
    losses
    growth
    ;;
  load) growth ;;
esac
say "passed"
