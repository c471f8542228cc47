# Cross build for the box: 32-bit big-endian MIPS (MIPS32r2, hard float,
# glibc), every executable linked statically so the box's own libc does not
# matter. Libraries built for the target (libusb, GoogleTest) are looked up
# only in VX_TARGET_SYSROOT, which scripts/target-sysroot.sh fills; the
# compiler's own libc comes from /usr/mips-linux-gnu.
#
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake \
#         -DVX_TARGET_SYSROOT=$PWD/build-mips/sysroot
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

if(NOT VX_TARGET_SYSROOT)
  get_filename_component(VX_TARGET_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build-mips/sysroot ABSOLUTE)
endif()
set(VX_TARGET_SYSROOT ${VX_TARGET_SYSROOT} CACHE PATH "Libraries cross-built for the target")
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VX_TARGET_SYSROOT)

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

# Test binaries run through qemu (binfmt is not relied on). -L only matters
# for a dynamic binary that slipped through.
find_program(VX_QEMU_MIPS qemu-mips REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VX_QEMU_MIPS} -L /usr/mips-linux-gnu)
