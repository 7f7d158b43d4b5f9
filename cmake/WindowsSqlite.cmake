# SQLite for the Windows data tier, built from its amalgamation with the cross compiler and linked
# into the data tier's DLL: the target SQLite::SQLite3 that datatier/CMakeLists.txt links, as
# find_package(SQLite3) gives it on Linux. scripts/install-deps.sh --windows fetches and checks
# the source into third_party/sqlite/.
set(PARVOLIN_SQLITE_SOURCE_DIR ${PROJECT_SOURCE_DIR}/third_party/sqlite CACHE PATH
    "Where SQLite's amalgamation (sqlite3.c, sqlite3.h) is")
if(NOT EXISTS ${PARVOLIN_SQLITE_SOURCE_DIR}/sqlite3.c OR
   NOT EXISTS ${PARVOLIN_SQLITE_SOURCE_DIR}/sqlite3.h)
  message(FATAL_ERROR "SQLite's source is not in ${PARVOLIN_SQLITE_SOURCE_DIR}: run "
                      "scripts/install-deps.sh --windows, or set PARVOLIN_SQLITE_SOURCE_DIR")
endif()
enable_language(C)
add_library(sqlite3_embedded STATIC ${PARVOLIN_SQLITE_SOURCE_DIR}/sqlite3.c)
target_include_directories(sqlite3_embedded SYSTEM PUBLIC ${PARVOLIN_SQLITE_SOURCE_DIR})
# As Linux's system library is built where it matters to the data tier (threads, math functions
# for the checks' SQL); extensions are never loaded, so the loader is left out. SQLite's own
# code is not held to this project's warnings, and carries no debugging information (a fifth of
# its compile time, for a library whose shipped copy is stripped).
target_compile_definitions(sqlite3_embedded PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_DEFAULT_MEMSTATUS=0)
target_compile_options(sqlite3_embedded PRIVATE -w -g0)
add_library(SQLite::SQLite3 ALIAS sqlite3_embedded)
