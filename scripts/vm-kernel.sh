#!/bin/sh
# Builds the VM rig's guest kernel: OUTDIR/vmlinux, a big-endian MIPS Malta
# kernel from Debian's linux-source-6.1 (/usr/src/linux-source-6.1.tar.xz)
# with the options of tests/vm/kernel.fragment merged onto allnoconfig, cross
# compiled with Debian's mips-linux-gnu- gcc (scripts/deps.sh vm installs
# both). Cached: OUTDIR/vmlinux.key holds a hash of the fragment, this
# script, the source package's version and the compiler's; when it matches,
# nothing is done. The unpacked tree is removed after a build.
# Usage: scripts/vm-kernel.sh OUTDIR   (JOBS=n sets make's -j; default nproc)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
out=$(realpath -m "$1")
fragment=$root/tests/vm/kernel.fragment
tarball=/usr/src/linux-source-6.1.tar.xz
cross=mips-linux-gnu-
jobs=${JOBS:-$(nproc)}

for f in "$tarball" "$fragment"; do
  [ -f "$f" ] || { echo "vm-kernel: no $f (scripts/deps.sh vm)" >&2; exit 1; }
done
command -v ${cross}gcc >/dev/null || { echo "vm-kernel: no ${cross}gcc (scripts/deps.sh vm)" >&2; exit 1; }

key=$( {
  cat "$fragment" "$0"
  dpkg-query -W -f='${Version}\n' linux-source-6.1
  ${cross}gcc --version | head -n 1
} | sha256sum | cut -d' ' -f1)
if [ -f "$out/vmlinux" ] && [ "$(cat "$out/vmlinux.key" 2>/dev/null)" = "$key" ]; then
  echo "vm kernel: cached in $out/vmlinux"
  exit 0
fi

rm -rf "$out/src" "$out/vmlinux" "$out/vmlinux.key"
mkdir -p "$out/src"
start=$(date +%s)
tar -xJf "$tarball" -C "$out/src" --strip-components=1
cd "$out/src"
kmake() { make -s ARCH=mips CROSS_COMPILE=$cross "$@"; }
kmake allnoconfig
scripts/kconfig/merge_config.sh -m -O . .config "$fragment" >/dev/null
kmake olddefconfig

# Kconfig drops an option silently when a dependency is missing: every =y of
# the fragment must still be there, every "is not set" still off.
bad=0
for opt in $(sed -n 's/^\(CONFIG_[A-Z0-9_]*\)=y$/\1/p' "$fragment"); do
  grep -qx "$opt=y" .config || { echo "vm-kernel: $opt=y did not survive" >&2; bad=1; }
done
for opt in $(sed -n 's/^# \(CONFIG_[A-Z0-9_]*\) is not set$/\1/p' "$fragment"); do
  if grep -q "^$opt=" .config; then echo "vm-kernel: $opt is on" >&2; bad=1; fi
done
[ $bad -eq 0 ] || exit 1

kmake -j"$jobs" vmlinux
cp vmlinux "$out/vmlinux.tmp"
cp .config "$out/config"
cd "$out"
rm -rf "$out/src"
mv vmlinux.tmp vmlinux
echo "$key" > vmlinux.key
echo "vm kernel: built $out/vmlinux in $(( $(date +%s) - start )) s with -j$jobs"
