#!/bin/sh
# Fills the target sysroot (BUILD/sysroot) with libraries cross-built for
# 32-bit big-endian MIPS, soft-float, musl, with the compiler of
# scripts/target-toolchain.sh: libusb 1.0.26 from Debian's source package (no
# udev, static only) and GoogleTest from /usr/src/googletest. Each is skipped
# when already installed there; remove the sysroot to rebuild.
# Usage: scripts/target-sysroot.sh [BUILD]   (default: build-mips)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-mips}")
sysroot=$build/sysroot
toolchain=$root/cmake/mips-linux-musl.cmake
tools=$build/toolchain/bin
host=mips-linux-musl
jobs=$(nproc)
libusb_version=1.0.26

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
"$root/scripts/target-toolchain.sh" "$build"
# Libraries and a CMake cache of another toolchain (the earlier hard-float
# glibc one) must not be mixed into this one's build.
stamp="zig $("$build/zig/zig" version) $host mips32r2+soft_float"
if [ "$(cat "$sysroot/.toolchain" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$sysroot" "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
mkdir -p "$sysroot"
echo "$stamp" > "$sysroot/.toolchain"

# apt-get source needs a deb-src entry; add one for the mirror already in use.
ensure_deb_src() {
  if apt-cache showsrc libusb-1.0 2>/dev/null | grep -q "^Version: .*:$libusb_version-" &&
    apt-cache showsrc qemu 2>/dev/null | grep -q "^Version: "; then
    return 0
  fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
      $sudo tee /etc/apt/sources.list.d/debian-src.list >/dev/null
  else
    echo "no Debian apt source configured to derive a deb-src entry from" >&2
    exit 1
  fi
  $sudo apt-get update -qq
}

# The emulator the target's programs run under (Debian's source, patched).
ensure_deb_src
"$root/scripts/target-qemu.sh" "$build"

if [ -f "$sysroot/lib/libusb-1.0.a" ] && [ -f "$sysroot/lib/pkgconfig/libusb-1.0.pc" ]; then
  echo "libusb for $host: cached in $sysroot"
else
  src=$build/libusb-source
  rm -rf "$src"
  mkdir -p "$src"
  # apt downloads as _apt: it must be able to write here.
  if id _apt >/dev/null 2>&1; then $sudo chown _apt "$src"; fi
  (cd "$src" && apt-get source -qq libusb-1.0)
  dir=$src/libusb-1.0-$libusb_version
  if [ ! -x "$dir/configure" ]; then
    echo "expected libusb $libusb_version sources in $dir" >&2
    exit 1
  fi
  (cd "$dir" &&
    ./configure -q --host=$host --prefix="$sysroot" \
      --disable-udev --enable-static --disable-shared \
      CC="$tools/mips-cc" AR="$tools/mips-ar" RANLIB="$tools/mips-ranlib" \
      CFLAGS="-Os -ffunction-sections -fdata-sections" &&
    make -s -j"$jobs" &&
    make -s install >/dev/null)
  rm -rf "$src"
fi

if [ -f "$sysroot/lib/libgtest.a" ] && [ -d "$sysroot/lib/cmake/GTest" ]; then
  echo "GoogleTest for $host: cached in $sysroot"
else
  gbuild=$build/googletest-build
  rm -rf "$gbuild"
  cmake -S /usr/src/googletest -B "$gbuild" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVX_TARGET_SYSROOT="$sysroot" -DCMAKE_INSTALL_PREFIX="$sysroot" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$gbuild" -j"$jobs" >/dev/null
  cmake --install "$gbuild" >/dev/null
  rm -rf "$gbuild"
fi
