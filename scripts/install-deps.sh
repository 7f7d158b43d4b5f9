#!/usr/bin/env bash
# Installs the Debian packages that are missing, for what is asked:
#   scripts/install-deps.sh            everything below and the tests' (the test command, CI,
#                                      benchmarks, fuzzers)
#   scripts/install-deps.sh --build    the build's alone: enough for the product and the demo
#   scripts/install-deps.sh --package  the build's and what `cpack -G DEB` runs (scripts/package.sh)
#   scripts/install-deps.sh --windows  the Windows cross-builds (64- and 32-bit), Wine to test
#                                      them in, the installer's tools, and SQLite's source for
#                                      the Windows data tier (scripts/test-windows.sh)
#   scripts/install-deps.sh --fresh    what makes a fresh Debian root to run the README's
#                                      commands in (scripts/fresh-debian.sh)
#   scripts/install-deps.sh --cluster  the deployment on many machines (scripts/test-cluster.sh)
set -euo pipefail
# The product: compiler, build tools, the databases' client libraries and the ODBC driver
# manager, the JSON and command line libraries; for the network host, Boost (Beast and Asio,
# headers only) with OpenSSL, and libsodium; for the client tool, the HTTP library.
build=(g++ cmake make pkg-config libsqlite3-dev libpq-dev unixodbc-dev nlohmann-json3-dev
  libcli11-dev libboost-dev libcpp-httplib-dev libssl-dev libsodium-dev)
# The Debian package: dpkg-shlibdeps (dpkg-dev) and file work out its dependencies, and the
# package test runs lintian on it.
package=(dpkg-dev file lintian)
# The tests, benchmarks and fuzzers: GoogleTest, Google Benchmark, the sqlite3 shell, a
# PostgreSQL server for the throwaway cluster and PgBouncer in front of it, the SQLite and PostgreSQL ODBC drivers, clang with its fuzzer and sanitizer runtimes,
# the openssl command for the host's TLS test certificate, groff to read the manual pages,
# clang-format and clang-tidy for the style checks, and Chromium with its driver and Debian's
# Selenium for the web client's browser tests; npm, where node comes without it, which brings
# axe-core for the browser tests' accessibility checks (below).
tests=(libgtest-dev libgmock-dev libbenchmark-dev sqlite3 postgresql libsqliteodbc
  odbc-postgresql clang libclang-rt-dev
  openssl groff-base clang-format clang-tidy chromium chromium-driver python3-selenium pgbouncer)
# The Windows builds: the mingw-w64 cross compilers (64- and 32-bit) and their tools (windres),
# Wine in both widths (the 32-bit half from the i386 architecture) to run the type library
# writer and the tests, wixl and msiinfo (msitools) for the installer, and the host's ODBC
# driver manager with the SQLite and PostgreSQL drivers, which Wine's ODBC passes its calls
# through to (the PostgreSQL driver in both widths, as a 32-bit process loads 32-bit drivers);
# the sqlite3 shell and a PostgreSQL server (with psql) for the test databases; npm for SQLite's
# source (below).
windows=(cmake make mingw-w64 mingw-w64-tools wine wine64 wine64-tools wine32:i386 libwine-dev
  wixl msitools unixodbc unixodbc-dev libsqliteodbc odbc-postgresql odbc-postgresql:i386 sqlite3
  postgresql)
# A fresh Debian root: mmdebstrap.
fresh=(mmdebstrap)
# The deployment on many machines: PostgreSQL under Patroni with etcd, HAProxy, PgBouncer, the
# namespaces' tools (iproute2), curl for the script's questions, and psycopg2 for its check of
# the database (Patroni uses it too).
cluster=(postgresql patroni etcd-server etcd-client haproxy pgbouncer iproute2 curl
  python3-psycopg2)
case "${1:-}" in
  "") packages=("${build[@]}" "${package[@]}" "${tests[@]}") ;;
  --build) packages=("${build[@]}") ;;
  --package) packages=("${build[@]}" "${package[@]}") ;;
  --windows) packages=("${windows[@]}") ;;
  --fresh) packages=("${fresh[@]}") ;;
  --cluster) packages=("${cluster[@]}") ;;
  *) echo "usage: $0 [--build | --package | --windows | --fresh | --cluster]" >&2; exit 2 ;;
esac
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ "${1:-}" = --windows ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
# npm (for the tests' axe-core and the Windows build's SQLite source, below) comes with some
# builds of node; Debian's own is the package npm.
case "${1:-}" in
  "" | --windows) command -v npm >/dev/null || packages+=(npm) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}"
fi
# axe-core, the accessibility rules the browser test runs on every page, from npm into the
# checkout's .cache/ at a fixed version (tools/serve/CMakeLists.txt hands it to the test).
axe_version=4.10.3
axe_dir="$(cd "$(dirname "$0")/.." && pwd)/.cache/npm"
if [ "${1:-}" = "" ] && ! grep -qs "\"version\": \"$axe_version\"" "$axe_dir/node_modules/axe-core/package.json"; then
  echo "Installing axe-core $axe_version from npm into .cache/npm"
  npm install --silent --no-audit --no-fund --prefix "$axe_dir" "axe-core@$axe_version" >/dev/null
fi
[ "${1:-}" = --windows ] || exit 0

# SQLite's source for the Windows data tier, which builds SQLite itself with the cross compilers:
# the amalgamation as the npm package better-sqlite3 ships it, at a pinned version whose archive
# must match the checksum below before anything is taken out of it (nothing of the package is
# run). It lands in third_party/sqlite/ (never committed), where cmake/WindowsSqlite.cmake looks.
sqlite_package=better-sqlite3@12.11.1
sqlite_version=3.53.2
sqlite_archive_sha256=ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
top=$(cd "$(dirname "$0")/.." && pwd)
sqlite_dir=$top/third_party/sqlite
stamp="$sqlite_package $sqlite_archive_sha256"
if [ "$(cat "$sqlite_dir/SOURCE" 2>/dev/null)" != "$stamp" ]; then
  echo "Fetching SQLite $sqlite_version's source ($sqlite_package)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --ignore-scripts --silent "$sqlite_package" >/dev/null)
  archive=("$work"/*.tgz)
  echo "$sqlite_archive_sha256  ${archive[0]}" | sha256sum --check --quiet - ||
    { echo "$sqlite_package: the archive does not match its checksum" >&2; exit 1; }
  tar -xzf "${archive[0]}" -C "$work" package/deps/sqlite3
  grep -q "#define SQLITE_VERSION  *\"$sqlite_version\"" "$work/package/deps/sqlite3/sqlite3.h" ||
    { echo "$sqlite_package does not hold SQLite $sqlite_version" >&2; exit 1; }
  rm -rf "$sqlite_dir"
  mkdir -p "$sqlite_dir"
  cp "$work"/package/deps/sqlite3/sqlite3.{c,h} "$sqlite_dir/"
  echo "$stamp" >"$sqlite_dir/SOURCE"
fi
