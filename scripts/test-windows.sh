#!/usr/bin/env bash
# The Windows tests: cross-builds the servers with mingw-w64 for 64-bit (build-win/) and 32-bit
# Windows (build-win32/), builds the installer from both (build-win/Parvolin.msi), boots a
# throwaway Wine prefix and installs it there with msiexec, runs the VBScript suite with each
# width's cscript and each width's C++ client against the installed servers, on SQLite (built
# into the data tier) and on a throwaway PostgreSQL server through ODBC, then uninstalls and
# checks that neither a file nor a registry key of ours is left, and removes the prefix.
#   scripts/test-windows.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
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
# Each width's programs by its own loader: Debian's wine command starts the 32-bit one whenever
# wine32 is installed, which runs Wine's own programs (cscript, regedit) as 32-bit programs.
declare -A wine=([64]=/usr/lib/wine/wine64 [32]=/usr/lib/wine/wine)
declare -A build=([64]=build-win [32]=build-win32)
declare -A toolchain=([64]=cmake/mingw-w64.cmake [32]=cmake/mingw-w64-i686.cmake)
declare -A installed=([64]='C:\Program Files\Parvolin' [32]='C:\Program Files (x86)\Parvolin')

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The build runs the type-library writers under Wine, so the prefix comes first.
# One server for the whole run, started before any Wine program and kept until the end: a
# server that exits when its last client does races the next program that connects while it
# goes (seen as "wine client error: sendmsg: Socket operation on non-socket"). Every registry
# read below goes through this server, so nothing waits for it to write the prefix's files.
step "Booting a Wine prefix"
wineserver -p
wineboot -i >/dev/null 2>&1

jobs=${JOBS:-$(nproc)}
for width in 64 32; do
  step "Cross-building for $width-bit Windows"
  cmake -S . -B "${build[$width]}" -DCMAKE_TOOLCHAIN_FILE="${toolchain[$width]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARVOLIN_WERROR=ON '-DPARVOLIN_PROVIDERS=SQLite;ODBC' \
    >/dev/null
  cmake --build "${build[$width]}" -j "$jobs"
  for test_file in vtable_client.exe mta_client.exe AccountsStandIn.dll; do
    [ -f "${build[$width]}/bin/$test_file" ] || fail "the $width-bit build made no $test_file"
  done
done

step "Building the installer"
msi=$top/${build[64]}/Parvolin.msi
scripts/windows-installer.sh "${build[64]}" "${build[32]}" "$msi" >/dev/null
echo "$(basename "$msi"): $(($(stat -c %s "$msi") / 1024)) KiB"

# What the registry's classes hold in each width's view, one key or value a line, for the
# comparison after the uninstallation.
classes_root() {
  local width out
  for width in 64 32; do
    out=$prefix/classes$width.reg
    "${wine[$width]}" regedit /e "$(winepath -w "$out")" 'HKEY_CLASSES_ROOT' >/dev/null 2>&1
    iconv -f UTF-16LE -t UTF-8 "$out" | tr -d '\r' | sed "s/^/$width: /"
  done | sort
}
step "Installing $(basename "$msi")"
before=$(classes_root)
"${wine[64]}" msiexec /i "$(winepath -w "$msi")" /qn >/dev/null 2>&1 || fail "msiexec /i"
for width in 64 32; do
  "${wine[$width]}" reg query 'HKCR\CLSID\{0C12D607-35BF-40DD-9C04-510273E42636}\InprocServer32' |
    tr -d '\r' | grep -qiF "${installed[$width]}\\Parvolin.dll" ||
    fail "Parvolin.DataObject is not registered in the $width-bit view from ${installed[$width]}"
done
# What the installation wrote: the keys that were not there before. (Wine itself adds keys of
# its own later, when a script engine first runs.)
# Windows Installer's own register of products (HKCR\Installer and its three lists) is made on
# its first installation and stays, empty, after the last removal, as on Windows.
installer_lists='^[0-9]+: \[HKEY_CLASSES_ROOT\\Installer(\\(Features|Products|UpgradeCodes))?\]$'
ours=$(comm -13 <(printf '%s\n' "$before") <(classes_root) | grep '^[0-9]*: \[' |
  grep -Ev "$installer_lists" || true)
[ -n "$ours" ] || fail "the installation registered nothing"
echo "the installation registered $(printf '%s\n' "$ours" | wc -l) keys"

# cscript exits 0 even when a script stops on an error: the script's own last line decides. A
# check whose condition raises is skipped under On Error Resume Next, so the line must also
# count every check the script makes at its top level (a line starting with Check).
run_script() {
  local width=$1 script=$2
  shift 2
  local out summary checks
  out=$("${wine[$width]}" cscript //nologo "$(winepath -w "$top/tests/windows/$script")" "$@" 2>&1 |
    tr -d '\r') || true
  printf '%s\n' "$out"
  summary=$(printf '%s\n' "$out" | tail -1)
  checks=$(grep -cE '^Check(NoError)?[ (]' "$top/tests/windows/$script" || true)
  [[ $summary =~ ^([0-9]+)\ passed,\ 0\ failed$ ]] || fail "$width-bit $script: '$summary'"
  [ "${BASH_REMATCH[1]}" -eq "$checks" ] ||
    fail "$width-bit $script: ${BASH_REMATCH[1]} of its $checks checks ran"
}

# The C++ clients run from a folder of their own, so that they load the installed platform DLL
# (through the path) in the same process as the installed servers.
clients=$prefix/clients
for width in 64 32; do
  mkdir -p "$clients/$width"
  cp "${build[$width]}"/bin/{vtable_client.exe,mta_client.exe,AccountsStandIn.dll} "$clients/$width/"
done
# run_client WIDTH CLIENT PROPERTIES: the client's output; fails when it does.
run_client() {
  local out
  out=$(WINEPATH="${installed[$1]}" "${wine[$1]}" "$clients/$1/$2" "$3" 2>&1 | tr -d '\r') ||
    fail "$1-bit $2: $out"
  printf '%s\n' "$out"
}

# Every script and the client on one database: a new one, which the component's first call
# gives its schema, then loaded with the suite's rows. $1 is the width, $2 names the engine, $3
# is the properties string, $4 a command that runs the SQL on its standard input or its one
# argument.
suite_on() {
  local width=$1 engine=$2 props=$3 sql=$4 option
  step "$width-bit, $engine: a new database, created on first use"
  run_script "$width" first_use.vbs "$props"
  $sql <"$top/tests/windows/seed.sql" >/dev/null

  step "$width-bit, $engine: the VBScript suite"
  run_script "$width" suite.vbs "$props"
  # The option reached the database letter for letter, quotes and all.
  option=$($sql "SELECT FFilter FROM qxtranstables WHERE FID = 1")
  [ "$option" = "FName = 'O''Brien' AND FNumber <> \"x\"" ] || fail "the stored option: $option"

  step "$width-bit, $engine: the C++ client through the function table"
  run_client "$width" vtable_client.exe "$props"

  step "$width-bit, $engine: a multithreaded client, every call across the apartment boundary"
  run_client "$width" mta_client.exe "$props"
}

# PostgreSQL: the throwaway server this script runs beside (scripts/with-postgres.sh), a
# database for each width. Wine's ODBC passes the calls to the host's driver manager of the
# process's width, so the driver is named by its host path.
pg_host=$(sed -n 's/.*Host=\([^;]*\).*/\1/p' <<<"$PARVOLIN_PG_CONNECT")
pg_port=$(sed -n 's/.*Port=\([0-9]*\).*/\1/p' <<<"$PARVOLIN_PG_CONNECT")
pg_database=parvolin_test
pg_sql() { psql -X -q -A -t -v ON_ERROR_STOP=1 -h "$pg_host" -p "$pg_port" -U parvolin "$pg_database" ${1:+-c "$1"}; }
declare -A odbc=([64]=/usr/lib/x86_64-linux-gnu/odbc [32]=/usr/lib/i386-linux-gnu/odbc)
sqlite_sql() { sqlite3 -batch "$sqlite_db" "$@"; }
for width in 64 32; do
  # SQLite: a file named as a Windows user names it.
  sqlite_db=$prefix/drive_c/suite$width.db
  suite_on "$width" SQLite "ConnectString={Provider=SQLite;Data Source=C:\\suite$width.db};UserID=7" sqlite_sql

  pg_database=parvolin_test$width
  psql -X -q -h "$pg_host" -p "$pg_port" -U parvolin parvolin_test -c "CREATE DATABASE $pg_database"
  suite_on "$width" PostgreSQL "ConnectString={Provider=ODBC;Driver=${odbc[$width]}/psqlodbcw.so;Servername=$pg_host;Port=$pg_port;Database=$pg_database;Username=parvolin};UserID=7" pg_sql
done

# By-reference arguments from the script engines, against a stand-in for the accounts component
# that writes into the identifier it is given (a test's server, beside the clients, loading the
# installed DLLs): "Rowvane.AcctStore" points at it meanwhile.
reg_default() { "${wine[$width]}" reg query "$1" /ve 2>/dev/null | tr -d '\r' | awk '/REG_SZ/ {print $3}'; }
for width in 64 32; do
  step "$width-bit: by-reference arguments from VBScript and JScript"
  stand_in_dll=$(winepath -w "$clients/$width/AccountsStandIn.dll")
  WINEPATH="${installed[$width]}" "${wine[$width]}" regsvr32 /s "$stand_in_dll" ||
    fail "regsvr32 of the $width-bit AccountsStandIn.dll"
  accounts=$(reg_default 'HKCR\Rowvane.AcctStore\CLSID')
  stand_in=$(reg_default 'HKCR\ParvolinTest.AccountsStandIn\CLSID')
  [ -n "$accounts" ] && [ -n "$stand_in" ] ||
    fail "the accounts component or its stand-in is not registered"
  "${wine[$width]}" reg add 'HKCR\Rowvane.AcctStore\CLSID' /ve /d "$stand_in" /f >/dev/null
  WINEPATH="${installed[$width]}" run_script "$width" byref.vbs "ConnectString=;UserID=7"
  WINEPATH="${installed[$width]}" run_script "$width" byref.js "ConnectString=;UserID=7"
  "${wine[$width]}" reg add 'HKCR\Rowvane.AcctStore\CLSID' /ve /d "$accounts" /f >/dev/null
  WINEPATH="${installed[$width]}" "${wine[$width]}" regsvr32 /s /u "$stand_in_dll" ||
    fail "regsvr32 /u of the $width-bit AccountsStandIn.dll"
done

step "Uninstalling"
"${wine[64]}" msiexec /x "$(winepath -w "$msi")" /qn >/dev/null 2>&1 || fail "msiexec /x"
left=$(comm -12 <(printf '%s\n' "$ours") <(classes_root) || true)
[ -z "$left" ] || fail "the registry still holds, after the uninstallation:
$left"
for width in 64 32; do
  folder=$(winepath -u "${installed[$width]}")
  [ ! -e "$folder" ] || fail "the uninstallation left $folder: $(ls -A "$folder")"
done
echo "no file and no registry key of ours is left"
# Again, from the build's DLLs: what is gone already is done.
for width in 64 32; do
  for dll in "${build[$width]}"/bin/{Records,Parvolin,Rowvane,Querrit,Idrell}.dll; do
    "${wine[$width]}" regsvr32 /s /u "$(winepath -w "$dll")" ||
      fail "a second unregistration of the $width-bit $(basename "$dll")"
  done
done
left=$(comm -12 <(printf '%s\n' "$ours") <(classes_root) || true)
[ -z "$left" ] || fail "the registry holds, after a second unregistration:
$left"
echo
echo "Windows tests passed"
