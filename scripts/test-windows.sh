#!/usr/bin/env bash
# The Windows tests: cross-builds the servers with mingw-w64 (in build-win/), boots a throwaway
# Wine prefix, registers the DLLs with regsvr32, runs the VBScript suite with Wine's cscript and
# the C++ client, unregisters and checks that the registry holds nothing of ours, and removes
# the prefix.
#   scripts/test-windows.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=build-win
scripts/install-deps.sh --windows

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
servers=()
for dll in Records Parvolin Rowvane Querrit Idrell; do
  [ -f "$bin/$dll.dll" ] && servers+=("$dll.dll")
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

step "The VBScript suite"
out=$(wine cscript //nologo "$(winepath -w "$top/tests/windows/suite.vbs")" 2>&1 | tr -d '\r') ||
  true
echo "$out"
# cscript exits 0 even when the script stops on an error: the suite's own last line decides.
summary=$(printf '%s\n' "$out" | tail -1)
[[ $summary =~ ^[1-9][0-9]*\ passed,\ 0\ failed$ ]] || fail "the VBScript suite: '$summary'"

if [ -f "$bin/vtable_client.exe" ]; then
  step "The C++ client through the function table"
  wine vtable_client.exe || fail "vtable_client"
fi

step "Unregistering"
for dll in "${servers[@]}"; do
  wine regsvr32 /s /u "$dll" || fail "regsvr32 /u $dll"
done
left=$(comm -12 <(printf '%s\n' "$ours") <(classes_root) || true)
[ -z "$left" ] || fail "the registry still holds, after unregistration:
$left"
echo "the registry holds nothing of ours"
echo
echo "Windows tests passed"
