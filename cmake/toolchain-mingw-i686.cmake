# Cross-build for 32-bit Windows with mingw-w64 (Debian: g++-mingw-w64-i686).
#
# The "-posix" compilers are the ones with std::thread and std::mutex (the
# "-win32" flavour of GCC 12 has neither).  Programs built here run on Linux
# under wine: CTest and gtest_discover_tests start them through the emulator
# below.  Nothing else of the build is Windows-specific in this file; the
# DLL's own settings are in the WIN32 blocks of the CMakeLists files.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(VANTREL_MINGW_TRIPLE i686-w64-mingw32 CACHE STRING "Target triple of the mingw-w64 tools")
set(CMAKE_C_COMPILER ${VANTREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTREL_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VANTREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VANTREL_WINE NAMES wine)
if(VANTREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VANTREL_WINE}")
endif()
