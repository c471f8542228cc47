#!/bin/sh
# Builds the OpenWrt package of the box binary and its procd init script:
# OUT/vornaktetherix_VERSION_mips_24kc.ipk, written as OpenWrt's own
# ipkg-build writes it: a gzip-compressed tar of ./debian-binary,
# ./data.tar.gz and ./control.tar.gz, the only form opkg reads (an ar archive,
# as dpkg writes, is "Malformed package file" to it). No OpenWrt SDK needed.
# Byte-for-byte the same for the same inputs: owners, times, member order and
# gzip headers are fixed.
# Usage: scripts/ipk.sh BINARY OUT   (BINARY: build-mips/vornaktetherix-server)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:?usage: $0 BINARY OUT}
out=${2:?usage: $0 BINARY OUT}
# The server's banner names version 1.0; the package release counts builds
# of the same version.
version=1.0-1
arch=mips_24kc
name=vornaktetherix
# A fixed time for every member, for reproducible packages.
epoch=${SOURCE_DATE_EPOCH:-1700000000}

if [ ! -f "$binary" ]; then
  echo "no box binary at $binary (make target builds it)" >&2
  exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/data/usr/bin" "$work/data/etc/init.d" "$work/control"
install -m 755 "$binary" "$work/data/usr/bin/vornaktetherix-server"
install -m 755 "$root/packaging/openwrt/vornaktetherix" "$work/data/etc/init.d/vornaktetherix"
install -m 755 "$root/packaging/openwrt/control/postinst" "$work/control/postinst"
install -m 755 "$root/packaging/openwrt/control/prerm" "$work/control/prerm"

# opkg's Installed-Size: the bytes of the installed files.
size=$(find "$work/data" -type f -exec cat {} + | wc -c)
cat > "$work/control/control" <<CONTROL
Package: $name
Version: $version
Depends: kmod-usb-core
Source: $name
Section: utils
Architecture: $arch
Installed-Size: $size
Maintainer: Vornaktetherix developers
License: Proprietary
Description: PTP/IP server for a USB still-image camera.
 Relays PTP operations from one network client at a time (TCP 15740) to a
 USB PTP camera and answers discovery searches (UDP 1899). Static binary:
 needs no libc or libusb package.
CONTROL
chmod 644 "$work/control/control"

tar_flags="--format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mtime=@$epoch"
pack() {  # DIR ARCHIVE
  tar $tar_flags -C "$1" -cf - . | gzip -9n > "$2"
}
mkdir -p "$work/outer"
pack "$work/control" "$work/outer/control.tar.gz"
pack "$work/data" "$work/outer/data.tar.gz"
printf '2.0\n' > "$work/outer/debian-binary"
chmod 644 "$work/outer/debian-binary" "$work/outer/control.tar.gz" "$work/outer/data.tar.gz"

package="$out/${name}_${version}_${arch}.ipk"
rm -f "$package"
# ipkg-build's member order; --no-recursion and the explicit list keep the
# directory itself out.
(cd "$work/outer" &&
  tar $tar_flags --no-recursion -cf - ./debian-binary ./data.tar.gz ./control.tar.gz) |
  gzip -9n > "$package.tmp"
mv "$package.tmp" "$package"
echo "$package"
