# Cross-compiling for 64-bit Windows with Debian's mingw-w64; the programs
# and tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: its C++ library has std::mutex, which googletest
# needs; the programs themselves run on one thread.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_ASM_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the mingw sysroot and the prebuilt
# dependencies passed in; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The runtime linked in statically, so that the .exe files need no mingw
# DLLs beside them under Wine or on a Windows machine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# wine64 where the distribution puts it on the path, else the wrapper that
# picks the 64-bit loader for a 64-bit executable.
find_program(PACKTOOL_WINE NAMES wine64 wine)
if(PACKTOOL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PACKTOOL_WINE})
endif()
