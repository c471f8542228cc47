#!/bin/sh
# Installs the Debian packages a make target needs; quick when all are there.
# Usage: scripts/deps.sh build|test|target|vm
set -eu

build_pkgs="g++ cmake make pkg-config libusb-1.0-0-dev"
# umockdev: the virtual camera; iproute2: test namespaces; gphoto2: a real
# PTP/IP client; clang and its runtime: the fuzz targets; fuse3: the virtual
# camera behind the kernel for the box binary under qemu-mips;
# systemd: systemd-analyze and systemd-sysusers for the packaging tests;
# libusbredirparser: the virtual camera on a guest kernel's USB bus (usb-redir).
test_pkgs="$build_pkgs libgtest-dev umockdev libumockdev-dev iproute2 gphoto2 procps clang libclang-rt-14-dev fuse3 libfuse3-dev systemd libusbredirparser-dev"
# The box's compiler comes from npm (scripts/target-toolchain.sh); binutils
# for MIPS reads its binaries (readelf -A, objdump) for the soft-float check;
# ninja, meson and GLib build qemu-mips from Debian's source
# (scripts/target-qemu.sh).
target_pkgs="$build_pkgs binutils-mips-linux-gnu ninja-build meson libglib2.0-dev python3 file googletest dpkg-dev iproute2"
# The VM rig (tests/vm, scripts/vm-kernel.sh): the Malta emulator, Debian's
# kernel source and the cross compiler and tools its build needs; cpio reads
# the rig's initramfs back in its tests.
vm_pkgs="qemu-system-mips linux-source-6.1 gcc-mips-linux-gnu binutils-mips-linux-gnu make bc flex bison cpio xz-utils iproute2 gphoto2"

case "${1:-build}" in
  build) pkgs=$build_pkgs ;;
  test) pkgs="$test_pkgs" ;;
  target)
    pkgs=$target_pkgs
    # Any npm will do (the machine's own may not be Debian's package).
    command -v npm >/dev/null 2>&1 || pkgs="$pkgs npm"
    ;;
  vm) pkgs=$vm_pkgs ;;
  *) echo "usage: $0 build|test|target|vm" >&2; exit 2 ;;
esac

missing=""
for p in $pkgs; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "installing:$missing"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
