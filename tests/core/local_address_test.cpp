// Runs the lookup against real interface lists: each case builds its own
// network namespace in a child process (needs root and iproute2), so the
// machine's own interfaces are never seen or touched, and the namespace goes
// away with the child.
#include "core/local_address.h"

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Lookup {
    bool ok = false;     // the child ran and reported
    std::string host;    // "(null)" for none
    std::string broadcast;
};

std::string text_or_null(char* text) {
    if (text == nullptr) return "(null)";
    std::string copy(text);
    free(text);
    return copy;
}

// In a child: a new network namespace, `setup` run by sh there, then both
// lookups, reported back through a pipe. Bounded by a 20 s wait.
Lookup lookup_in_namespace(const std::string& setup) {
    Lookup result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNET) != 0) _exit(2);
        std::string script = "set -e; exec >/dev/null 2>&1; " + setup;
        if (system(script.c_str()) != 0) _exit(3);
        std::string report = text_or_null(core::local_host_address()) + "\n" +
                             text_or_null(core::local_broadcast_address()) + "\n";
        ssize_t wrote = write(fds[1], report.data(), report.size());
        _exit(wrote == static_cast<ssize_t>(report.size()) ? 0 : 4);
    }
    close(fds[1]);
    std::string report;
    char chunk[256];
    for (int i = 0; i < 200; ++i) {  // 200 x 100 ms
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) == 0) continue;
        ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got <= 0) break;
        report.append(chunk, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(100000);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return result;
    }
    size_t split = report.find('\n');
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || split == std::string::npos) return result;
    result.ok = true;
    result.host = report.substr(0, split);
    result.broadcast = report.substr(split + 1, report.size() - split - 2);
    return result;
}

struct Case {
    const char* name;  // also the test's name: words joined by underscores
    const char* setup;
    const char* host;
    const char* broadcast;
};

// Two veth pairs are made one after the other so that the first pair's
// interfaces come first in the kernel's (and so getifaddrs') order.
const Case cases[] = {
    {"loopback only", "ip link set lo up", "(null)", "(null)"},
    {"nothing up at all", "true", "(null)", "(null)"},
    {"loopback first, then a LAN address",
     "ip link set lo up; ip link add a0 type veth peer name a1;"
     "ip addr add 198.51.100.10/24 brd 198.51.100.255 dev a0",
     "198.51.100.10", "198.51.100.255"},
    {"any 127/8 address is loopback",
     "ip link set lo up; ip addr add 127.1.2.3/8 dev lo;"
     "ip link add a0 type veth peer name a1; ip addr add 203.0.113.7/24 brd + dev a0",
     "203.0.113.7", "203.0.113.255"},
    {"first of two interfaces wins for both lookups",
     "ip link add a0 type veth peer name a1; ip link add b0 type veth peer name b1;"
     "ip addr add 203.0.113.5/24 brd 203.0.113.255 dev b0;"
     "ip addr add 198.51.100.20/25 brd 198.51.100.127 dev a0",
     "198.51.100.20", "198.51.100.127"},
    // Linux reports an address added without "brd" with its own address in
    // the broadcast slot; the later interface's broadcast is still not taken.
    {"address without brd answers for itself and later interfaces are not tried",
     "ip link add a0 type veth peer name a1; ip link add b0 type veth peer name b1;"
     "ip addr add 198.51.100.30/24 dev a0;"
     "ip addr add 203.0.113.30/24 brd 203.0.113.255 dev b0",
     "198.51.100.30", "198.51.100.30"},
    {"point to point peer stands in for the broadcast address",
     "ip link add a0 type veth peer name a1;"
     "ip addr add 203.0.113.1 peer 203.0.113.2 dev a0",
     "203.0.113.1", "203.0.113.2"},
    {"IPv6 and link-layer entries ahead are passed over",
     "ip link set lo up; ip link add a0 type veth peer name a1; ip link set a0 up;"
     "ip -6 addr add 2001:db8::1/64 dev a0 nodad;"
     "ip link add b0 type veth peer name b1;"
     "ip addr add 198.51.100.40/24 brd 198.51.100.255 dev b0",
     "198.51.100.40", "198.51.100.255"},
};

class LocalAddressTest : public ::testing::TestWithParam<Case> {};

TEST_P(LocalAddressTest, FindsTheFirstNonLoopbackIPv4Entry) {
    const Case& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Lookup got = lookup_in_namespace(c.setup);
    ASSERT_TRUE(got.ok) << c.name;
    EXPECT_EQ(got.host, c.host) << c.name;
    EXPECT_EQ(got.broadcast, c.broadcast) << c.name;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != 0; ++p) {
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Interfaces, LocalAddressTest, ::testing::ValuesIn(cases), case_name);

// Many lookups in a row on this machine's own list: every list and every
// text is released (the sanitizer build's leak check fails the binary
// otherwise), and each text is a plain dotted quad.
TEST(LocalAddressHeapTest, RepeatedLookupsLeaveNothingBehind) {
    for (int i = 0; i < 1000; ++i) {
        for (char* text : {core::local_host_address(), core::local_broadcast_address()}) {
            if (text == nullptr) continue;
            size_t length = strlen(text);
            EXPECT_GE(length, 7u);
            EXPECT_LE(length, 15u);
            EXPECT_EQ(strspn(text, "0123456789."), length);
            free(text);
        }
    }
}

}  // namespace
