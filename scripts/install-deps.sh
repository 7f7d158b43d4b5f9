#!/usr/bin/env bash
# Installs the Debian packages that are missing, for what is asked:
#   scripts/install-deps.sh            everything below and the tests' (the test command, CI,
#                                      benchmarks, fuzzers)
#   scripts/install-deps.sh --build    the build's alone: enough for the product and the demo
#   scripts/install-deps.sh --package  the build's and what `cpack -G DEB` runs (scripts/package.sh)
#   scripts/install-deps.sh --windows  the Windows cross-build and Wine to test it in
#                                      (scripts/test-windows.sh)
#   scripts/install-deps.sh --fresh    what makes a fresh Debian root to run the README's
#                                      commands in (scripts/fresh-debian.sh)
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
# The Windows build: the mingw-w64 cross compiler and its tools (windres), Wine to run the type
# library writer and the tests, and the host's ODBC driver manager with the SQLite and
# PostgreSQL drivers, which Wine's ODBC passes its calls through to; the sqlite3 shell and a
# PostgreSQL server (with psql) for the test databases.
windows=(cmake make mingw-w64 mingw-w64-tools wine wine64 wine64-tools libwine-dev unixodbc
  unixodbc-dev libsqliteodbc odbc-postgresql sqlite3 postgresql)
# A fresh Debian root: mmdebstrap.
fresh=(mmdebstrap)
case "${1:-}" in
  "") packages=("${build[@]}" "${package[@]}" "${tests[@]}") ;;
  --build) packages=("${build[@]}") ;;
  --package) packages=("${build[@]}" "${package[@]}") ;;
  --windows) packages=("${windows[@]}") ;;
  --fresh) packages=("${fresh[@]}") ;;
  *) echo "usage: $0 [--build | --package | --windows | --fresh]" >&2; exit 2 ;;
esac
# npm comes with some builds of node; Debian's own is the package npm.
if [ "${1:-}" = "" ] && ! command -v npm >/dev/null; then packages+=(npm); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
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
