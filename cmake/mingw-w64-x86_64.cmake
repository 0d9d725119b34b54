# Cross-builds Morvane for 64-bit Windows with Debian's mingw-w64, and runs
# what it builds (tests, test discovery) under wine:
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The posix flavour of the compilers is the one with std::thread and
# std::mutex. Everything is linked statically, so a program is one .exe that
# needs no DLL of the compiler's beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${MORVANE_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${MORVANE_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${MORVANE_MINGW_TRIPLE}-windres)

# Headers, libraries and CMake packages of the target only; programs (moc,
# wine) of the build machine. A Qt for mingw adds its own prefix here through
# its qt.toolchain.cmake, which loads this file first.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${MORVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# wine's own diagnostics would otherwise mix with what the programs write to
# standard error. The wine prefix is the caller's (WINEPREFIX).
find_program(MORVANE_WINE NAMES wine wine64 wine-stable)
if(MORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEDEBUG=-all ${MORVANE_WINE})
endif()
