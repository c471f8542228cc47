#!/bin/sh
# Fails unless FILE (a MIPS executable or object) can run on a core without
# an FPU under a kernel without an FPU emulator, as on a stock OpenWrt box:
# its ABI flags must say soft float, and no instruction of its executable
# sections may use coprocessor 1 (one such instruction is SIGILL there).
# Usage: scripts/check-soft-float.sh FILE
set -eu

file=${1:?usage: $0 FILE}
readelf=${MIPS_READELF:-mips-linux-gnu-readelf}
objdump=${MIPS_OBJDUMP:-mips-linux-gnu-objdump}

abi=$("$readelf" -A "$file" | sed -n 's/^FP ABI: *//p')
if [ "$abi" != "Soft float" ]; then
  echo "$file: FP ABI is '${abi:-none}', not Soft float" >&2
  exit 1
fi

# By the raw word, not the mnemonic: MIPS32r2 opcodes that reach the FPU are
# COP1 (0x11: arithmetic, moves to and from it, branches on its condition),
# COP1X (0x13: indexed loads and stores, fused multiply-add), LWC1, LDC1,
# SWC1 and SDC1 (0x31, 0x35, 0x39, 0x3d), and MOVCI (SPECIAL, function 1:
# movf and movt read its condition codes).
fpu=$("$objdump" -d "$file" | awk '
  function hexval(s,   i, v) {
    v = 0
    for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
  }
  $1 ~ /^[0-9a-f]+:$/ && length($2) == 8 && $2 ~ /^[0-9a-f]+$/ {
    w = hexval($2)
    op = int(w / 67108864)
    if (op == 17 || op == 19 || op == 49 || op == 53 || op == 57 || op == 61 ||
        (op == 0 && w % 64 == 1)) print
  }')
if [ -n "$fpu" ]; then
  echo "$file: FPU instructions:" >&2
  echo "$fpu" | head -20 >&2
  exit 1
fi
echo "$file: soft float, no FPU instruction"
