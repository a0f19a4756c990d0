# Cross build for 32-bit Windows with the mingw-w64 POSIX-thread compilers;
# tests run under Wine.

set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZEDVARN_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

find_program(ZEDVARN_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEDVARN_WINE})
