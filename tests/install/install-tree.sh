#!/usr/bin/env bash
# Runs command lists against an installed tree, through the installed programs, never the build
# tree's.
#
#   tests/install/install-tree.sh BUILD_DIR [LIST...]
#       installs BUILD_DIR staged (DESTDIR=... cmake --install, prefix /usr) into a folder of its
#       own, checks that nothing of the staging folder went into any installed file, runs the
#       lists against the staged tree, then moves the tree elsewhere and runs them again there
#   tests/install/install-tree.sh --tree TREE [LIST...]
#       runs the lists against a tree installed already (a package extracted, say)
#
# Without LIST, every *.cmds file beside this script. A list holds one bash command a line
# (blank lines and lines starting with # are skipped), run in order with `set -o pipefail` in
# a scratch folder of the list's own, and must exit 0; a line starting with "=N " must exit
# with status N instead. A list stops at its first failing line; the script exits 1 when any
# list failed. The commands see:
#   PATH                the tree's bin/ first
#   PARVOLIN_TREE       the tree (the install prefix)
#   PARVOLIN_SERVER_DIR its servers' folder
#   PARVOLIN_TREE_REGISTRY the registry the tree uses: parvolin.reg in the servers' folder, or
#                       a package's state file (var/lib/parvolin beside the tree's usr/)
#   PARVOLIN_SOURCE     the source checkout
#   HOME, XDG_CONFIG_HOME  inside the scratch folder; PARVOLIN_REGISTRY and PARVOLIN_CONNECT unset
# PARVOLIN_KEEP_TREES=1 keeps the work folder for a look afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

usage() {
  echo "usage: $0 BUILD_DIR [LIST...] | --tree TREE [LIST...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
mode=install
if [ "$1" = "--tree" ]; then
  mode=tree
  shift
  [ $# -ge 1 ] || usage
fi
target=$(cd "$1" 2>/dev/null && pwd) || { echo "install-tree: no folder '$1'" >&2; exit 2; }
shift
lists=("$@")
[ ${#lists[@]} -eq 0 ] && lists=("$here"/*.cmds)
for list in "${lists[@]}"; do
  [ -f "$list" ] || { echo "install-tree: no command list '$list'" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/parvolin-install.XXXXXX")
if [ "${PARVOLIN_KEEP_TREES:-}" = 1 ]; then
  echo "install-tree: keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# run_list TREE LIST: one list against one tree, in a fresh scratch folder.
run_list() {
  local tree=$1 list=$2 name scratch server_dir registry number=0 line expected status output
  name=$(basename "$list" .cmds)
  scratch=$(mktemp -d "$work/run-$name.XXXXXX")
  server_dir=$(dirname "$(find "$tree" -name 'libplatform.so.*' -print -quit)")
  registry=$server_dir/parvolin.reg
  [ -f "$registry" ] || registry=$tree/../var/lib/parvolin/parvolin.reg
  [ -f "$registry" ] || { fail "$tree: no registry beside the platform library nor in var/lib"; return; }
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    [[ -z "${line// /}" || "$line" == \#* ]] && continue
    expected=0
    if [[ "$line" =~ ^=([0-9]+)\ (.*)$ ]]; then
      expected=${BASH_REMATCH[1]}
      line=${BASH_REMATCH[2]}
    fi
    status=0
    output=$(cd "$scratch" && env -u PARVOLIN_REGISTRY -u PARVOLIN_CONNECT \
      PATH="$tree/bin:$PATH" HOME="$scratch" XDG_CONFIG_HOME="$scratch/.config" \
      PARVOLIN_TREE="$tree" PARVOLIN_SERVER_DIR="$server_dir" PARVOLIN_SOURCE="$source_dir" \
      PARVOLIN_TREE_REGISTRY="$registry" \
      bash -o pipefail -c "$line" </dev/null 2>&1) || status=$?
    if [ "$status" != "$expected" ]; then
      fail "$name:$number: exit status $status, not $expected, in $tree"
      echo "  \$ $line" >&2
      printf '%s\n' "$output" | head -40 | sed 's/^/  | /' >&2
      return
    fi
  done <"$list"
  echo "ok: $name ($number lines) in $tree"
}

run_lists() {
  for list in "${lists[@]}"; do run_list "$1" "$list"; done
}

if [ "$mode" = tree ]; then
  run_lists "$target"
else
  stage="$work/stage"
  DESTDIR="$stage" cmake --install "$target" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; exit 1; }
  # A staged install must not remember where it was staged.
  if baked=$(grep -rl --binary-files=text -F "$stage" "$stage"); then
    fail "the staging folder is written into: $baked"
  fi
  if leftovers=$(find "$stage" -name '*.lock'); then
    [ -z "$leftovers" ] || fail "the install left lock files: $leftovers"
  fi
  run_lists "$stage/usr"
  mkdir -p "$work/moved"
  mv "$stage/usr" "$work/moved/parvolin"
  run_lists "$work/moved/parvolin"
fi

if [ "$failed" -ne 0 ]; then
  echo "install-tree: some command lists failed" >&2
  exit 1
fi
echo "install-tree: every command list passed"
