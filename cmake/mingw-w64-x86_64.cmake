# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix threads:
# std::thread and std::mutex need them).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DTVK_WIN_PREFIX=/path/to/dependency/prefix
#
# TVK_WIN_PREFIX holds the Windows builds of the libraries Debian ships no
# Windows build of (Xerces-C, GoogleTest, Google Benchmark) and a private
# include folder for the header-only ones; scripts/build-windows.sh makes it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TVK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TVK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TVK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TVK_MINGW}-windres)

# Try-compiles run with a toolchain of their own: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TVK_WIN_PREFIX)

# Libraries, headers and packages from the mingw root and the dependency
# prefix only, never the build machine's; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TVK_MINGW} ${TVK_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(TVK_WIN_PREFIX)
  list(APPEND CMAKE_PREFIX_PATH ${TVK_WIN_PREFIX})
endif()

# Tests run under Wine (ctest, gtest_discover_tests).
find_program(TVK_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT TVK_WINE64)
  find_program(TVK_WINE64 wine64)
endif()
if(TVK_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TVK_WINE64})
endif()
