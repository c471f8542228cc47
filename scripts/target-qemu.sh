#!/bin/sh
# Builds the emulator every MIPS program of the project runs under:
# BUILD/qemu/bin/qemu-mips, qemu-user for big-endian MIPS from Debian's own
# qemu source package with tests/support/qemu/netlink.patch applied. Debian's
# packaged qemu-user hands a big-endian guest netlink answers that are not
# the kernel's (see the patch), so the box binary, which is built on musl as
# OpenWrt's userland is, never learns its address under it. Everything else
# is Debian's qemu as it stands. Kept between runs; rebuilt when the patch
# or the source version changes.
# Usage: scripts/target-qemu.sh [BUILD]   (default: build-mips)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-mips}")
patch=$root/tests/support/qemu/netlink.patch
dest=$build/qemu
jobs=$(nproc)

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi

# apt-get source needs a deb-src entry (scripts/target-sysroot.sh adds one).
version=$(apt-cache showsrc qemu 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
if [ -z "$version" ]; then
  echo "no qemu source package known to apt (a deb-src entry is missing)" >&2
  exit 1
fi
stamp="qemu $version $(sha256sum "$patch" | cut -d' ' -f1)"
if [ -x "$dest/bin/qemu-mips" ] && [ "$(cat "$dest/.stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "qemu-mips: cached in $dest"
  exit 0
fi

src=$build/qemu-source
rm -rf "$src" "$dest"
mkdir -p "$src"
if id _apt >/dev/null 2>&1; then $sudo chown _apt "$src"; fi
(cd "$src" && apt-get source -qq "qemu=$version" >/dev/null)
dir=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'qemu-*' | head -1)
if [ -z "$dir" ] || [ ! -x "$dir/configure" ]; then
  echo "expected qemu sources under $src" >&2
  exit 1
fi
(cd "$dir" && patch -p1 --forward --quiet < "$patch")
mkdir -p "$dir/build"
(cd "$dir/build" &&
  ../configure --prefix="$dest" --target-list=mips-linux-user \
    --disable-system --disable-tools --disable-docs --disable-werror >/dev/null &&
  ninja -j"$jobs" qemu-mips >/dev/null)
mkdir -p "$dest/bin"
install -m 755 "$dir/build/qemu-mips" "$dest/bin/qemu-mips"
rm -rf "$src"
echo "$stamp" > "$dest/.stamp"
echo "qemu-mips: $("$dest/bin/qemu-mips" --version | head -1) with the netlink fix, in $dest"
