# Cross-compiles the command for 32-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-i686).  Use with
#   cmake -B <dir> -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
#
# The posix thread model is used, so std::thread and its locks are there (a
# batch list over several connections runs one thread per connection); the
# program links -static, so libwinpthread goes into it and only system DLLs
# are left to load.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(PELMOR_MINGW_TRIPLE i686-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${PELMOR_MINGW_TRIPLE}-gcc-posix ${PELMOR_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${PELMOR_MINGW_TRIPLE}-g++-posix ${PELMOR_MINGW_TRIPLE}-g++ REQUIRED)
# The platform module enables the RC language itself for GNU compilers on
# Windows, so a .rc source in a target is compiled with windres.
find_program(CMAKE_RC_COMPILER NAMES ${PELMOR_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${PELMOR_MINGW_TRIPLE}-gcc-ar-posix ${PELMOR_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${PELMOR_MINGW_TRIPLE}-gcc-ranlib-posix ${PELMOR_MINGW_TRIPLE}-ranlib REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${PELMOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# printf and fprintf are the C runtime's (msvcrt.dll), like fputs and fwrite.
# mingw-w64's own printf, which libstdc++ switches on, writes its output out
# at the end of every call, so a redirected standard output would lose its
# 4096-byte buffer to every status line.  <stdio.h> is read first in every
# file, before a C++ header can switch the choice back.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=0 -include stdio.h")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=0 -include stdio.h")
