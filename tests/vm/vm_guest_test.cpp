// The guest of the VM rig itself: the server it runs is the shipped file,
// byte for byte; the kernel has no floating-point support, as a stock
// OpenWrt box; init restarts the server when it dies. One boot for all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "netproc.h"
#include "vm_rig.h"

namespace {

vmrig::Vm* guest = nullptr;

class VmGuest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static vmrig::Vm vm;
        vmrig::Config config = vmrig::default_config();
        config.files.push_back({"/usr/bin/fpu-probe-hard", VX_FPU_PROBE_HARD, 0755});
        config.files.push_back({"/usr/bin/fpu-probe-soft", VX_FPU_PROBE_SOFT, 0755});
        std::string error;
        if (vmrig::boot(config, &vm, &error)) {
            guest = &vm;
        } else {
            boot_error() = error;
        }
    }
    static void TearDownTestSuite() {
        if (guest != nullptr) vmrig::shutdown(*guest);
        guest = nullptr;
    }
    static std::string& boot_error() {
        static std::string error;
        return error;
    }
    void SetUp() override { ASSERT_NE(guest, nullptr) << boot_error(); }
};

TEST_F(VmGuest, RunningServerIsTheShippedFileByteForByte) {
    const long pid = vmrig::server_pid(*guest);
    ASSERT_GT(pid, 0);
    std::string running, error;
    ASSERT_TRUE(vmrig::guest_file(*guest, "/proc/" + std::to_string(pid) + "/exe", &running, &error))
        << error;
    const std::string shipped = netproc::read_file(vmrig::default_config().server);
    ASSERT_GT(shipped.size(), 100000u);
    EXPECT_TRUE(running == shipped) << "guest " << running.size() << " bytes, shipped "
                                    << shipped.size();
}

TEST_F(VmGuest, KernelHasNoFloatingPointSupport) {
    // Without MIPS_FP_SUPPORT the 24Kc's missing FPU is not emulated: a
    // hard-float binary dies with SIGILL, its soft-float twin runs.
    vmrig::RunResult hard, soft;
    std::string error;
    ASSERT_TRUE(vmrig::run_guest(*guest, {"/usr/bin/fpu-probe-hard", "1.5"}, 30, &hard, &error))
        << error;
    EXPECT_TRUE(WIFSIGNALED(hard.status) && WTERMSIG(hard.status) == SIGILL)
        << "status " << hard.status << ": " << hard.output;
    ASSERT_TRUE(vmrig::run_guest(*guest, {"/usr/bin/fpu-probe-soft", "1.5"}, 30, &soft, &error))
        << error;
    EXPECT_TRUE(WIFEXITED(soft.status) && WEXITSTATUS(soft.status) == 0) << soft.status;
    EXPECT_EQ(soft.output, "4.500000\n");
    std::string config;
    ASSERT_TRUE(vmrig::guest_file(*guest, "/proc/cpuinfo", &config, &error)) << error;
    EXPECT_NE(config.find("24Kc"), std::string::npos) << config;
}

TEST_F(VmGuest, ControlChannelRefusesWhatItDoesNotKnow) {
    vmrig::Reply reply;
    std::string error;
    EXPECT_FALSE(vmrig::control(*guest, "reboot", 10000, &reply, &error));
    EXPECT_NE(error.find("unknown command"), std::string::npos) << error;
    EXPECT_FALSE(vmrig::guest_file(*guest, "/no/such/file", &reply.payload, &error));
    // The channel still serves after refusals.
    EXPECT_GT(vmrig::server_pid(*guest), 0);
}

// The control channel's NIC is in a namespace of its own: the server's
// network is lo and eth0 with the box's one address, as on a box, and stays
// so when the box's address goes, while the channel still answers.
TEST_F(VmGuest, ServerSeesOnlyTheBoxLinkAndTheChannelOutlivesItsAddress) {
    const long pid = vmrig::server_pid(*guest);
    ASSERT_GT(pid, 0);
    std::string dev, error;
    ASSERT_TRUE(vmrig::guest_file(*guest, "/proc/" + std::to_string(pid) + "/net/dev", &dev, &error))
        << error;
    std::vector<std::string> links;
    std::istringstream lines(dev);
    std::string line;
    for (int i = 0; i < 100 && std::getline(lines, line); ++i) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream name(line.substr(0, colon));
        std::string word;
        name >> word;
        links.push_back(word);
    }
    // The kernel's own virtual links (sit0 of its IPv6 support) aside.
    std::vector<std::string> nics;
    for (const std::string& l : links) {
        if (l != "lo" && l != "sit0") nics.push_back(l);
    }
    EXPECT_EQ(nics, (std::vector<std::string>{"eth0"})) << dev;

    const std::string net = vmrig::net_program_guest_path;
    vmrig::RunResult run;
    ASSERT_TRUE(vmrig::run_guest(*guest, {net, "ip", "addr", "flush", "dev", "eth0"}, 10, &run,
                                 &error))
        << error;
    EXPECT_EQ(run.status, 0) << run.output;
    std::string route;
    ASSERT_TRUE(vmrig::guest_file(*guest, "/proc/net/route", &route, &error)) << error;
    EXPECT_EQ(route.find("eth0"), std::string::npos) << route;
    EXPECT_GT(vmrig::server_pid(*guest), 0);  // the channel still answers
    ASSERT_TRUE(vmrig::run_guest(*guest,
                                 {net, "ip", "addr", "add", std::string(vmrig::guest_address) + "/24",
                                  "brd", vmrig::guest_broadcast, "dev", "eth0"},
                                 10, &run, &error))
        << error;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(vmrig::wait_listening(*guest, vmrig::ptpip_port, 30000))
        << vmrig::console_tail(*guest);
}

TEST_F(VmGuest, InitRestartsTheServerWhenItDies) {
    const long before = vmrig::server_pid(*guest);
    const long starts = vmrig::server_starts(*guest);
    ASSERT_GT(before, 0);
    std::string error;
    ASSERT_TRUE(vmrig::kill_server(*guest, SIGKILL, &error)) << error;
    long after = 0;
    for (int i = 0; i < 200 && (after <= 0 || after == before); ++i) {
        netproc::pause_ms(100);
        after = vmrig::server_pid(*guest);
    }
    EXPECT_GT(after, 0);
    EXPECT_NE(after, before);
    EXPECT_EQ(vmrig::server_starts(*guest), starts + 1);
    EXPECT_TRUE(vmrig::wait_listening(*guest, vmrig::ptpip_port, 30000))
        << vmrig::console_tail(*guest);
}

}  // namespace
