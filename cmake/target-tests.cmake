# Target test run (cross build, tests under qemu-mips): what the emulator
# cannot show. Included by the top-level CMakeLists.txt after tests/.
#
# qemu-user before 8.0 byte-swaps the IFA_BROADCAST attribute of netlink
# address messages for a guest of the other byte order (fixed upstream in
# 8.0), so getifaddrs under qemu-mips reports every explicitly set broadcast
# address reversed; on a real box the kernel's answer reaches the program
# untouched. The address lookup cases that set one are disabled for such a
# qemu: ctest lists them as "Not Run (Disabled)" with the label
# qemu_ifa_broadcast. The other lookup cases (loopback only, no broadcast
# attribute, point-to-point peer) still run.
set(vx_qemu_broadcast_cases
  "loopback_first__then_a_LAN_address"
  "any_127_8_address_is_loopback"
  "first_of_two_interfaces_wins_for_both_lookups"
  "IPv6_and_link_layer_entries_ahead_are_passed_over")

execute_process(COMMAND ${VX_QEMU_MIPS} --version OUTPUT_VARIABLE vx_qemu_version_text
                RESULT_VARIABLE vx_qemu_result)
string(REGEX MATCH "version ([0-9]+\\.[0-9]+)" vx_qemu_version "${vx_qemu_version_text}")
set(vx_qemu_version "${CMAKE_MATCH_1}")
if(NOT vx_qemu_result EQUAL 0 OR vx_qemu_version STREQUAL "")
  message(FATAL_ERROR "cannot run ${VX_QEMU_MIPS} --version")
endif()
message(STATUS "Target tests run under qemu-mips ${vx_qemu_version}")

if(TARGET local_address_test AND vx_qemu_version VERSION_LESS 8.0)
  list(JOIN vx_qemu_broadcast_cases "|" vx_cases)
  set(vx_script ${CMAKE_BINARY_DIR}/qemu_ifa_broadcast.cmake)
  # Runs inside ctest after the discovered tests were added; the list variable
  # is the one gtest_discover_tests fills.
  file(WRITE ${vx_script} "\
foreach(t IN LISTS local_address_test_TESTS)
  if(t MATCHES \"^Interfaces/LocalAddressTest\\\\.FindsTheFirstNonLoopbackIPv4Entry/(${vx_cases})( |$)\")
    set_tests_properties(\"\${t}\" PROPERTIES DISABLED TRUE LABELS \"netns;qemu_ifa_broadcast\")
  endif()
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
         COMMAND unshare -n timeout 5 ${VX_QEMU_MIPS} $<TARGET_FILE:vornaktetherix-server>)
set_tests_properties(TargetBinary.PrintsBannerUnderQemu PROPERTIES
  PASS_REGULAR_EXPRESSION "^Vornaktetherix Native Server v1\\.0\nPTP/IP on TCP port 15740, discovery on UDP port 1899\n"
  LABELS netns TIMEOUT 30)
