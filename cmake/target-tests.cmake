# Target test run (cross build, tests under qemu-mips): what the emulator
# cannot show. Included by the top-level CMakeLists.txt after tests/.
#
# qemu-user cannot serve a big-endian musl program an interface list. Its
# netlink translation byte-swaps a message's attributes in a loop that stops
# while a whole attribute header is still left, so an attribute with no
# payload at the end of a message reaches the guest in the host's order. The
# host kernel ends every RTM_NEWLINK message with one (an empty nested
# attribute), and musl's getifaddrs, which trusts the lengths it reads,
# walks off the message and never returns (seen with qemu 7.2 and 10.0.2).
# On a real box the kernel's own answer reaches the program untouched. So
# every case that looks an address up is disabled here: ctest lists them as
# "Not Run (Disabled)" with the label qemu_netlink. They run natively in the
# host build; for the MIPS binary they belong on a real kernel.
# (qemu-user before 8.0 also byte-swaps IFA_BROADCAST itself.)
execute_process(COMMAND ${VX_QEMU_MIPS} --version OUTPUT_VARIABLE vx_qemu_version_text
                RESULT_VARIABLE vx_qemu_result)
string(REGEX MATCH "version ([0-9]+\\.[0-9]+)" vx_qemu_version "${vx_qemu_version_text}")
set(vx_qemu_version "${CMAKE_MATCH_1}")
if(NOT vx_qemu_result EQUAL 0 OR vx_qemu_version STREQUAL "")
  message(FATAL_ERROR "cannot run ${VX_QEMU_MIPS} --version")
endif()
message(STATUS "Target tests run under qemu-mips ${vx_qemu_version}")

if(TARGET local_address_test)
  set(vx_script ${CMAKE_BINARY_DIR}/qemu_netlink.cmake)
  # Runs inside ctest after the discovered tests were added; the list variable
  # is the one gtest_discover_tests fills.
  file(WRITE ${vx_script} "\
foreach(t IN LISTS local_address_test_TESTS)
  set_tests_properties(\"\${t}\" PROPERTIES DISABLED TRUE LABELS \"netns;qemu_netlink\")
endforeach()
")
  get_target_property(vx_dir local_address_test SOURCE_DIR)
  set_property(DIRECTORY ${vx_dir} APPEND PROPERTY TEST_INCLUDE_FILES ${vx_script})
endif()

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
