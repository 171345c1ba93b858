# Cross-compiling for Linux on another architecture with one of Debian's
# cross compilers, the programs run under qemu-user. The preset names the
# target in two cache variables:
#   CROSS_TRIPLE  the compiler's target, e.g. arm-linux-gnueabihf (it runs
#                 CROSS_TRIPLE-g++, and finds libraries under /usr/CROSS_TRIPLE)
#   CROSS_QEMU    qemu-user's name for the processor, e.g. arm (qemu-arm)
# The emulator is given the target's own C library, loader and library path
# both: without the path, the target's loader, finding no cache of its own,
# reads the host's, which may list a host library of the same name (the
# host's 32-bit C library, for i386), from another build than the loader.
set(CMAKE_SYSTEM_NAME Linux)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_TRIPLE CROSS_QEMU)
if(NOT CROSS_TRIPLE OR NOT CROSS_QEMU)
  message(FATAL_ERROR "linux-cross.cmake needs CROSS_TRIPLE and CROSS_QEMU")
endif()
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${CROSS_TRIPLE})

set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)
set(sysroot /usr/${CROSS_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CROSS_QEMU} -L ${sysroot} -E LD_LIBRARY_PATH=${sysroot}/lib)

set(CMAKE_FIND_ROOT_PATH ${sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
