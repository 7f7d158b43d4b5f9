# Instrumentation of the fuzzing build, included from the top-level list before any target is
# defined so that every library the fuzz targets reach is compiled the same way: coverage for
# libFuzzer's guidance, and AddressSanitizer and UBSan so that a memory fault or undefined
# behaviour stops the run as a crash instead of passing unnoticed.
#
# Only the fuzz targets link libFuzzer itself (-fsanitize=fuzzer, see fuzz/CMakeLists.txt);
# everything else links the sanitizer runtimes alone, whose weak coverage hooks keep the tests
# and tools of this build runnable.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PARVOLIN_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}: "
                      "configure a fresh build directory with -DCMAKE_CXX_COMPILER=clang++")
endif()
if(PARVOLIN_SANITIZE)
  message(FATAL_ERROR "PARVOLIN_FUZZ already builds with the sanitizers; leave PARVOLIN_SANITIZE off")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
