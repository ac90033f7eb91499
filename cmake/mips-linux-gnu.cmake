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

# The target's libusb-1.0 and libsodium. Debian has no big-endian MIPS build
# of either, so scripts/mips-deps.sh cross-builds them from Debian's source
# packages into a prefix cached under build/mips-deps/ (shared by every build
# directory of this tree) and prints its path. A CMake run reads this file
# again for each try_compile; the environment carries the prefix there, so
# the script runs once per configure. Set QUORVEX_MIPS_DEPS_PREFIX in the
# environment to use a prefix of your own instead.
if(NOT DEFINED ENV{QUORVEX_MIPS_DEPS_PREFIX})
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/mips-deps.sh
                  OUTPUT_VARIABLE _quorvex_deps_prefix
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _quorvex_deps_result)
  if(NOT _quorvex_deps_result EQUAL 0 OR NOT IS_DIRECTORY "${_quorvex_deps_prefix}/lib/pkgconfig")
    message(FATAL_ERROR "scripts/mips-deps.sh could not provide the target's libusb-1.0 and libsodium "
                        "(its error is above)")
  endif()
  set(ENV{QUORVEX_MIPS_DEPS_PREFIX} "${_quorvex_deps_prefix}")
endif()
set(QUORVEX_MIPS_DEPS_PREFIX "$ENV{QUORVEX_MIPS_DEPS_PREFIX}")
# find_library re-roots search paths under CMAKE_FIND_ROOT_PATH unless they
# already lie inside one of its entries, so the prefix is a root of its own.
list(APPEND CMAKE_FIND_ROOT_PATH ${QUORVEX_MIPS_DEPS_PREFIX})

# pkg-config must not hand out the host's libraries (the host's libusb, for
# one). Only .pc files installed for the target are visible.
set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEX_MIPS_DEPS_PREFIX}/lib/pkgconfig:${QUORVEX_CROSS_SYSROOT}/lib/pkgconfig:/usr/lib/${QUORVEX_CROSS_TRIPLE}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu-mips finds the target's dynamic loader and shared libraries under -L;
# mips-deps.sh makes a root there that also has a router's USB bus without a
# camera (see make_qemu_root in it), so that the udev-less libusb starts as
# it does on the router whatever the build machine's own bus is.
find_program(QUORVEX_QEMU_MIPS qemu-mips)
if(NOT QUORVEX_QEMU_MIPS)
  set(QUORVEX_QEMU_MIPS qemu-mips)
endif()
get_filename_component(QUORVEX_QEMU_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build/mips-deps/qemu-root" ABSOLUTE)
if(DEFINED ENV{QUORVEX_MIPS_DEPS_DIR})
  set(QUORVEX_QEMU_ROOT "$ENV{QUORVEX_MIPS_DEPS_DIR}/qemu-root")
endif()
if(NOT IS_DIRECTORY "${QUORVEX_QEMU_ROOT}")
  set(QUORVEX_QEMU_ROOT ${QUORVEX_CROSS_SYSROOT})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEX_QEMU_MIPS} -L ${QUORVEX_QEMU_ROOT})
