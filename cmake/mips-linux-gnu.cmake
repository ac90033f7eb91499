# Cross build for a big-endian 32-bit MIPS router (o32 ABI) with Debian's
# g++-mips-linux-gnu. Programs built here run on the build machine through
# qemu user emulation; CTest and gtest_discover_tests pick the emulator up
# from CMAKE_CROSSCOMPILING_EMULATOR.
#
#   cmake --preset mips        (or -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(QUORVEX_CROSS_TRIPLE mips-linux-gnu)
set(QUORVEX_CROSS_SYSROOT /usr/${QUORVEX_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${QUORVEX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEX_CROSS_TRIPLE}-g++)
# Pin the target binutils so strip/objcopy/nm never fall back to the host's.
set(CMAKE_AR ${QUORVEX_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUORVEX_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${QUORVEX_CROSS_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_NM ${QUORVEX_CROSS_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${QUORVEX_CROSS_TRIPLE}-objcopy CACHE FILEPATH "")

# Libraries and headers come from the target tree only; build tools from the
# host.
set(CMAKE_FIND_ROOT_PATH ${QUORVEX_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not hand out the host's libraries (the host's libusb, for
# one). Only .pc files installed for the target are visible.
set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEX_CROSS_SYSROOT}/lib/pkgconfig:/usr/lib/${QUORVEX_CROSS_TRIPLE}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu-mips finds the target's dynamic loader and shared libraries under -L.
find_program(QUORVEX_QEMU_MIPS qemu-mips)
if(NOT QUORVEX_QEMU_MIPS)
  set(QUORVEX_QEMU_MIPS qemu-mips)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEX_QEMU_MIPS} -L ${QUORVEX_CROSS_SYSROOT})
