# What the mingw-w64 cross builds share; the toolchain files set
# ZEDVARN_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR, then include this file.

set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ZEDVARN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEDVARN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEDVARN_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEDVARN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs must run on a bare Windows: no libgcc, libstdc++ or
# winpthread DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
