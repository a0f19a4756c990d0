# Cross build for 64-bit Windows with the mingw-w64 POSIX-thread compilers;
# tests run under Wine.

set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZEDVARN_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Debian's wine64 package installs the 64-bit loader as wine64; newer Wine
# runs 64-bit programs through plain wine.
find_program(ZEDVARN_WINE NAMES wine64 wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEDVARN_WINE})
