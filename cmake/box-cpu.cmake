# The box's core for every qemu-mips run of the project (target tests, box
# tests, benchmarks): the 24Kc, MIPS32r2 without an FPU. qemu-mips's default
# core has one and would let a floating-point instruction pass unseen.
set(VX_QEMU_CPU 24Kc)
