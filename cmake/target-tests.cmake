# Target test run (cross build, tests under qemu-mips): what the emulator
# cannot show. Included by the top-level CMakeLists.txt after tests/.
#
# The emulator is Debian's qemu-user with its netlink translation mended
# (scripts/target-qemu.sh, tests/support/qemu/netlink.patch): interface
# lists reach the programs as a big-endian kernel gives them, so the address
# lookup cases run here as on the host.

# The shipped binary itself, once: it starts on the target and prints its
# banner. Run in an empty network namespace, so it finds no address and
# touches no network; it never ends on its own, so timeout stops it and only
# the output decides.
add_test(NAME TargetBinary.PrintsBannerUnderQemu
         COMMAND unshare -n timeout 5 ${VX_QEMU_MIPS} -cpu ${VX_QEMU_CPU}
                 $<TARGET_FILE:vornaktetherix-server>)
set_tests_properties(TargetBinary.PrintsBannerUnderQemu PROPERTIES
  PASS_REGULAR_EXPRESSION "^Vornaktetherix Native Server v1\\.0\nPTP/IP on TCP port 15740, discovery on UDP port 1899\n"
  LABELS netns TIMEOUT 30)

# The shipped binary runs on a core without an FPU under a kernel without an
# FPU emulator: soft-float ABI and not one FPU instruction (a stock OpenWrt
# box kills it with SIGILL otherwise). The second test shows the check
# refusing each kind of FPU instruction and a hard-float object.
add_test(NAME TargetBinary.IsSoftFloatWithoutFpuInstructions
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-soft-float.sh
                 $<TARGET_FILE:vornaktetherix-server>)
add_test(NAME TargetBinary.SoftFloatCheckRefusesFpuCode
         COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/soft_float_check_test.sh
                 ${PROJECT_SOURCE_DIR}/scripts/check-soft-float.sh)
set_tests_properties(TargetBinary.IsSoftFloatWithoutFpuInstructions
                     TargetBinary.SoftFloatCheckRefusesFpuCode PROPERTIES TIMEOUT 60)

# The emulator really is the box's core: the same floating-point program
# dies with SIGILL when built hard-float and runs when built soft-float, so
# no qemu-mips run can pass on an FPU the box lacks.
add_executable(fpu_probe_hard ${PROJECT_SOURCE_DIR}/tests/support/qemu/fpu_probe.c)
target_compile_options(fpu_probe_hard PRIVATE -mcpu=mips32r2)
target_link_options(fpu_probe_hard PRIVATE -mcpu=mips32r2)
add_executable(fpu_probe_soft ${PROJECT_SOURCE_DIR}/tests/support/qemu/fpu_probe.c)
# Run through a shell with the tests' own emulator command, so that the death
# by SIGILL (exit 128 + 4) is what passes.
add_test(NAME TargetEmulator.HardFloatCodeIsAnIllegalInstruction
         COMMAND sh -c "\"$@\"; test $? -eq 132" sh ${CMAKE_CROSSCOMPILING_EMULATOR}
                 $<TARGET_FILE:fpu_probe_hard>)
add_test(NAME TargetEmulator.SoftFloatCodeRuns COMMAND fpu_probe_soft)
set_tests_properties(TargetEmulator.HardFloatCodeIsAnIllegalInstruction PROPERTIES TIMEOUT 30)
set_tests_properties(TargetEmulator.SoftFloatCodeRuns PROPERTIES
  PASS_REGULAR_EXPRESSION "^4\\.500000\n$" TIMEOUT 30)
