#!/usr/bin/env bash
# The Windows tests: cross-builds the servers with mingw-w64 (in build-win/), boots a throwaway
# Wine prefix, registers the DLLs with regsvr32, runs the VBScript suite with Wine's cscript and
# the C++ client on SQLite and on a throwaway PostgreSQL server, both through ODBC, unregisters
# and checks that the registry holds nothing of ours, and removes the prefix.
#   scripts/test-windows.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=build-win
scripts/install-deps.sh --windows
# The suite runs on SQLite and on a throwaway PostgreSQL server beside this script.
if [ -z "${PARVOLIN_PG_CONNECT:-}" ]; then
  exec scripts/with-postgres.sh "$0" "$@"
fi

prefix=$(mktemp -d)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The build runs the type-library writers under Wine, so the prefix comes first.
step "Booting a Wine prefix"
wineboot -i >/dev/null 2>&1
wineserver -w

step "Cross-building"
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARVOLIN_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
bin=$top/$build/bin
servers=(Records.dll Parvolin.dll Rowvane.dll Querrit.dll Idrell.dll)
for dll in "${servers[@]}" ParvolinPlatform.dll ParvolinDataTier.dll vtable_client.exe mta_client.exe \
  AccountsStandIn.dll; do
  [ -f "$bin/$dll" ] || fail "the build made no $dll"
done

# What HKEY_CLASSES_ROOT holds, one key or value a line, for the comparison after
# unregistration.
classes_root() {
  local out=$prefix/classes.reg
  wine regedit /e "$(winepath -w "$out")" 'HKEY_CLASSES_ROOT' >/dev/null 2>&1
  wineserver -w
  iconv -f UTF-16LE -t UTF-8 "$out" | tr -d '\r' | sort
}
step "Registering ${servers[*]}"
before=$(classes_root)
cd "$bin"
for dll in "${servers[@]}"; do
  wine regsvr32 /s "$dll" || fail "regsvr32 $dll"
done
wine reg query 'HKCR\Parvolin.DataObject\CLSID' >/dev/null 2>&1 ||
  fail "Parvolin.DataObject is not registered"
# What registration wrote: the keys that were not there before. (Wine itself adds keys of its
# own later, when a script engine first runs.)
ours=$(comm -13 <(printf '%s\n' "$before") <(classes_root) | grep '^\[' || true)
[ -n "$ours" ] || fail "registration wrote no keys"
echo "registration wrote $(printf '%s\n' "$ours" | wc -l) keys"

# cscript exits 0 even when a script stops on an error: the script's own last line decides. A
# check whose condition raises is skipped under On Error Resume Next, so the line must also
# count every check the script makes at its top level (a line starting with Check).
run_script() {
  local script=$1
  shift
  local out summary checks
  out=$(wine cscript //nologo "$(winepath -w "$top/tests/windows/$script")" "$@" 2>&1 |
    tr -d '\r') || true
  printf '%s\n' "$out"
  summary=$(printf '%s\n' "$out" | tail -1)
  checks=$(grep -cE '^Check(NoError)?[ (]' "$top/tests/windows/$script" || true)
  [[ $summary =~ ^([0-9]+)\ passed,\ 0\ failed$ ]] || fail "$script: '$summary'"
  [ "${BASH_REMATCH[1]}" -eq "$checks" ] ||
    fail "$script: ${BASH_REMATCH[1]} of its $checks checks ran"
}

# Every script and the client on one database: a new one, which the component's first call
# gives its schema, then loaded with the suite's rows. $1 names the engine, $2 is the
# properties string, $3 a command that runs the SQL on its standard input or its one argument.
suite_on() {
  local engine=$1 props=$2 sql=$3 option out
  step "$engine: a new database, created on first use"
  run_script first_use.vbs "$props"
  $sql <"$top/tests/windows/seed.sql" >/dev/null

  step "$engine: the VBScript suite"
  run_script suite.vbs "$props"
  # The option reached the database letter for letter, quotes and all.
  option=$($sql "SELECT FFilter FROM qxtranstables WHERE FID = 1")
  [ "$option" = "FName = 'O''Brien' AND FNumber <> \"x\"" ] || fail "the stored option: $option"

  step "$engine: the C++ client through the function table"
  out=$(wine vtable_client.exe "$props" 2>&1 | tr -d '\r') || fail "vtable_client: $out"
  printf '%s\n' "$out"

  step "$engine: a multithreaded client, every call across the apartment boundary"
  out=$(wine mta_client.exe "$props" 2>&1 | tr -d '\r') || fail "mta_client: $out"
  printf '%s\n' "$out"
}

# Wine's ODBC passes the calls to the host's driver manager, so drivers and databases are named
# by host paths.
odbc=/usr/lib/x86_64-linux-gnu/odbc
sqlite_db=$prefix/suite.db
sqlite_sql() { sqlite3 -batch "$sqlite_db" "$@"; }
suite_on SQLite "ConnectString={Provider=ODBC;Driver=$odbc/libsqlite3odbc.so;Database=$sqlite_db};UserID=7" sqlite_sql

# PostgreSQL: the throwaway server this script runs beside (scripts/with-postgres.sh).
pg_host=$(sed -n 's/.*Host=\([^;]*\).*/\1/p' <<<"$PARVOLIN_PG_CONNECT")
pg_port=$(sed -n 's/.*Port=\([0-9]*\).*/\1/p' <<<"$PARVOLIN_PG_CONNECT")
pg_sql() { psql -X -q -A -t -v ON_ERROR_STOP=1 -h "$pg_host" -p "$pg_port" -U parvolin parvolin_test ${1:+-c "$1"}; }
suite_on PostgreSQL "ConnectString={Provider=ODBC;Driver=$odbc/psqlodbcw.so;Servername=$pg_host;Port=$pg_port;Database=parvolin_test;Username=parvolin};UserID=7" pg_sql

# By-reference arguments from the script engines, against a stand-in for the accounts component
# that writes into the identifier it is given: "Rowvane.AcctStore" points at it meanwhile.
step "By-reference arguments from VBScript and JScript"
reg_default() { wine reg query "$1" /ve 2>/dev/null | tr -d '\r' | awk '/REG_SZ/ {print $3}'; }
wine regsvr32 /s AccountsStandIn.dll || fail "regsvr32 AccountsStandIn.dll"
accounts=$(reg_default 'HKCR\Rowvane.AcctStore\CLSID')
stand_in=$(reg_default 'HKCR\ParvolinTest.AccountsStandIn\CLSID')
[ -n "$accounts" ] && [ -n "$stand_in" ] || fail "the accounts component or its stand-in is not registered"
wine reg add 'HKCR\Rowvane.AcctStore\CLSID' /ve /d "$stand_in" /f >/dev/null
run_script byref.vbs "ConnectString=;UserID=7"
run_script byref.js "ConnectString=;UserID=7"
wine reg add 'HKCR\Rowvane.AcctStore\CLSID' /ve /d "$accounts" /f >/dev/null
wine regsvr32 /s /u AccountsStandIn.dll || fail "regsvr32 /u AccountsStandIn.dll"

step "Unregistering"
for dll in "${servers[@]}"; do
  wine regsvr32 /s /u "$dll" || fail "regsvr32 /u $dll"
done
# Again: what is gone already is done.
for dll in "${servers[@]}"; do
  wine regsvr32 /s /u "$dll" || fail "a second regsvr32 /u $dll"
done
left=$(comm -12 <(printf '%s\n' "$ours") <(classes_root) || true)
[ -z "$left" ] || fail "the registry still holds, after unregistration:
$left"
echo "the registry holds nothing of ours"
echo
echo "Windows tests passed"
