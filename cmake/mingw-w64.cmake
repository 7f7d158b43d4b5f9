# Cross-building the servers for Windows with mingw-w64 on Linux, 64-bit:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# and 32-bit through cmake/mingw-w64-i686.cmake, which sets PARVOLIN_MINGW_ARCH first.
# The posix thread model: the win32 one lacks std::mutex and std::thread.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT DEFINED PARVOLIN_MINGW_ARCH)
  set(PARVOLIN_MINGW_ARCH x86_64)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${PARVOLIN_MINGW_ARCH})
set(PARVOLIN_MINGW_PREFIX ${PARVOLIN_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${PARVOLIN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PARVOLIN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PARVOLIN_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PARVOLIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Build steps that run a freshly built program (the type-library writer) run it under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
