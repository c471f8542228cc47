#!/bin/sh
# The soft-float check (scripts/check-soft-float.sh) against small MIPS
# objects: one of each kind of instruction that reaches the FPU, assembled
# with the soft-float ABI flags, must be refused; so must an object of the
# hard-float ABI; integer code passes.
# Usage: soft_float_check_test.sh CHECK
set -eu

check=${1:?usage: $0 CHECK}
as=${MIPS_AS:-mips-linux-gnu-as}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect pass|fail ABI-FLAG NAME INSTRUCTION
expect() {
  printf '\t.text\n\t.set hardfloat\nf:\n\t%s\n\tjr $ra\n\tnop\n' "$4" > "$work/$3.s"
  "$as" -mips32r2 "$2" "$work/$3.s" -o "$work/$3.o" 2>/dev/null
  if "$check" "$work/$3.o" >/dev/null 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$1" ]; then
    echo "FAILED: $3 ($4, $2): the check said $got, expected $1"
    failures=$((failures + 1))
  fi
}

#      result ABI           name          instruction
expect pass   -msoft-float  integer       'addu $v0, $a0, $a1'
expect fail   -msoft-float  cop1_arith    'add.s $f0, $f2, $f4'
expect fail   -msoft-float  cop1_move     'mtc1 $a0, $f0'
expect fail   -msoft-float  cop1_control  'cfc1 $v0, $31'
expect fail   -msoft-float  cop1_branch   'bc1t 1f; 1:'
expect fail   -msoft-float  cop1x_load    'lwxc1 $f0, $a0($a1)'
expect fail   -msoft-float  cop1x_madd    'madd.s $f0, $f2, $f4, $f6'
expect fail   -msoft-float  lwc1          'lwc1 $f0, 0($sp)'
expect fail   -msoft-float  ldc1          'ldc1 $f0, 0($sp)'
expect fail   -msoft-float  swc1          'swc1 $f0, 0($sp)'
expect fail   -msoft-float  sdc1          'sdc1 $f0, 0($sp)'
expect fail   -msoft-float  movci         'movt $v0, $a0, $fcc0'
expect fail   -mhard-float  hard_abi      'addu $v0, $a0, $a1'

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "soft-float check: every case as expected"
