# The Windows build, included from the top-level CMakeLists.txt. Every DLL and program lands in
# bin/, beside the runtime DLLs of the compiler, so that the folder is complete as it stands.
enable_language(RC)
option(PARVOLIN_WERROR "Stop the build on any warning" OFF)
add_compile_options(-Wall -Wextra -Wpedantic)
if(PARVOLIN_WERROR)
  add_compile_options(-Werror)
endif()
# On 32-bit Windows the entry points are stdcall, whose exported names the linker decorates
# (DllRegisterServer@0, GetObjectContext@4); their callers ask for them by their plain names.
# A server's are exported by those alone (WindowsServer.cmake); a DLL that other modules link
# against exports both, as the import libraries name the decorated ones.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(PARVOLIN_PLAIN_EXPORTS -Wl,--kill-at)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:-Wl,--add-stdcall-alias>)
endif()
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# The compiler's runtime (C++ library, unwinder, threads) as DLLs beside ours: one copy shared
# by every module, as exceptions and the standard library's objects cross module boundaries.
# The unwinder's DLL is named by its exception model: SEH on 64-bit, DWARF on 32-bit.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(unwinder libgcc_s_seh-1.dll)
else()
  set(unwinder libgcc_s_dw2-1.dll)
endif()
foreach(runtime libstdc++-6.dll ${unwinder} libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                  OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
    message(FATAL_ERROR "The compiler's runtime ${runtime} was not found (${runtime_path})")
  endif()
  file(COPY ${runtime_path} DESTINATION ${CMAKE_BINARY_DIR}/bin)
  install(FILES ${runtime_path} DESTINATION bin)
endforeach()

# parvolin_export_all(TARGET): a DLL whose C++ interface serves the other modules, exported
# whole as a Linux library's is; but for the module counts of platform_module, which each
# module keeps to itself (a module importing them would answer DllCanUnloadNow for everyone).
function(parvolin_export_all target)
  target_link_options(${target} PRIVATE -Wl,--export-all-symbols
                      -Wl,--exclude-libs,libplatform_module.a)
endfunction()

include(cmake/WindowsServer.cmake)
add_subdirectory(platform)
add_subdirectory(records)
add_subdirectory(parvolin)
# The data tier's providers there: SQLite built in, so that the installed folder alone works on
# a file database, and the platform's own data access, ODBC, for the servers.
set(PARVOLIN_PROVIDERS "SQLite;ODBC" CACHE STRING
    "The data tier's database providers (SQLite and ODBC on Windows)")
if("SQLite" IN_LIST PARVOLIN_PROVIDERS)
  include(cmake/WindowsSqlite.cmake)
endif()
add_subdirectory(datatier)
add_subdirectory(tests/windows)
