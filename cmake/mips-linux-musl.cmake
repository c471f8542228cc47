# Cross build for the box: 32-bit big-endian MIPS32r2 with the soft-float ABI
# (the box's 24Kc core has no FPU), static against musl and libc++, through
# the Zig compiler that scripts/target-toolchain.sh installs. Libraries built
# for the target (libusb, GoogleTest) are looked up only in
# VX_TARGET_SYSROOT, which scripts/target-sysroot.sh fills.
#
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-musl.cmake \
#         -DVX_TARGET_SYSROOT=$PWD/build-mips/sysroot
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

if(NOT VX_TARGET_SYSROOT)
  get_filename_component(VX_TARGET_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build-mips/sysroot ABSOLUTE)
endif()
set(VX_TARGET_SYSROOT ${VX_TARGET_SYSROOT} CACHE PATH "Libraries cross-built for the target")
# The compiler wrappers (scripts/target-toolchain.sh) beside the sysroot.
get_filename_component(vx_target_tools ${VX_TARGET_SYSROOT}/../toolchain/bin ABSOLUTE)
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VX_TARGET_SYSROOT)

set(CMAKE_C_COMPILER ${vx_target_tools}/mips-cc)
set(CMAKE_CXX_COMPILER ${vx_target_tools}/mips-c++)
set(CMAKE_AR ${vx_target_tools}/mips-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${vx_target_tools}/mips-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH ${VX_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the target's .pc files only, never the host's (which
# would hand over the host libusb and umockdev). The .pc files name absolute
# paths inside the sysroot, so no PKG_CONFIG_SYSROOT_DIR.
set(ENV{PKG_CONFIG_LIBDIR} ${VX_TARGET_SYSROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Size: unused functions and data are dropped at link time.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")

# Every program built here runs under qemu-mips on the box's own core: the
# 24Kc has no FPU, so a floating-point instruction is SIGILL here as on the
# box (qemu's default MIPS core has an FPU and would hide it). The emulator is
# the one scripts/target-qemu.sh builds beside the sysroot.
get_filename_component(vx_default_qemu ${VX_TARGET_SYSROOT}/../qemu/bin/qemu-mips ABSOLUTE)
set(VX_QEMU_MIPS ${vx_default_qemu} CACHE FILEPATH "qemu-mips (scripts/target-qemu.sh)" FORCE)
if(NOT EXISTS ${VX_QEMU_MIPS})
  message(FATAL_ERROR "no ${VX_QEMU_MIPS}: scripts/target-sysroot.sh builds it")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/box-cpu.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VX_QEMU_MIPS} -cpu ${VX_QEMU_CPU})
