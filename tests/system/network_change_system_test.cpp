// The shipped server with the virtual camera through real changes of the
// box's interface: its link goes down and up, its address goes and comes
// back, its address stays listed while the kernel no longer lets anything
// bind to it, and a point-to-point first interface. Through all of them both
// workers live on (the process keeps its threads), and once the interface
// is usable again the responder answers and a client is served.
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "vcam/vcam.h"

namespace {

using namespace systest;
namespace pc = ptpip_client;

// vcam-serve reports the server's pid in its log.
constexpr const char* server_pid_marker = "runs as pid ";
constexpr int server_pid_timeout_ms = 10000;
// How long a broken interface is watched: several passes of both workers
// (1 s pause after a failed set-up, 3 s listener and responder rebuilds).
constexpr int broken_watch_ms = 5000;
constexpr int task_sample_ms = 250;

std::string hello_for(const std::string& host) {
    return "VORNAKTETHERIX/1.0\r\nHOST:" + host +
           "\r\nDEVICE:00000000-0000-0000-0001-111111113040\r\nSTATUS:HELLO\r\n"
           "MANUFACTURER:Unknown\r\nMODEL:Unknown\r\n\r\n";
}

class NetworkChange : public CameraTest {
protected:
    pid_t server_pid() {
        return pid_in_log(camera_->log, server_pid_marker, server_pid_timeout_ms);
    }

    // The server's thread counts, sampled for duration_ms.
    static std::vector<int> task_counts_over(pid_t pid, int duration_ms) {
        std::vector<int> counts;
        for (int waited = 0; waited < duration_ms; waited += task_sample_ms) {
            counts.push_back(task_count(pid));
            pause_ms(task_sample_ms);
        }
        return counts;
    }

    // A client passes both handshakes at address and the camera answers its
    // first operation through the server.
    void expect_client_served(const char* address) {
        pc::Client client;
        ASSERT_EQ(pc::connect_client(address, pc::ptpip_port, pc::admitted_identity(),
                                     pass_bound_ms, &client),
                  pc::Handshake::ok)
            << "at " << address;
        pc::Operation get_info;
        get_info.code = ptp::op_get_device_info;
        get_info.transaction_id = 1;
        pc::Reply reply;
        ASSERT_EQ(pc::transact(client.command.fd, get_info, reply_timeout_ms, &reply), pc::Io::ok);
        EXPECT_EQ(reply.code, ptp::rc_ok);
    }

    // Runs a command in the client's namespace, bounded.
    void client_command(const std::string& command) {
        std::string output;
        EXPECT_EQ(run_in(net_.client, command, 10000, &output), 0) << command << ": " << output;
    }
};

std::string counts_text(const std::vector<int>& counts) {
    std::string text;
    for (int c : counts) text += std::to_string(c) + " ";
    return text;
}

// ---- The box's interface breaks for a while, then comes back -------------------

struct ChangeCase {
    const char* name;
    std::string break_command;  // in the box's namespace
    std::string mend_command;
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

std::vector<ChangeCase> change_cases() {
    const std::string link = "vxbox";
    const std::string address = std::string(box_address) + "/24 brd " + box_broadcast;
    return {
        // The address stays listed; the kernel drops the broadcast route with
        // the link, so the responder cannot bind.
        {"link_down_keeping_its_address", "ip link set " + link + " down",
         "ip link set " + link + " up"},
        // No address at all: both workers wait for one.
        {"address_removed_and_added", "ip addr del " + address + " dev " + link,
         "ip addr add " + address + " dev " + link},
        // Still listed, but neither address can be bound: what both workers
        // meet when the address goes between their lookup and their bind.
        {"address_listed_but_not_bindable", unbindable_address_command(link),
         mend_unbindable_address_command(link)},
    };
}

class InterfaceChange : public NetworkChange, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(InterfaceChange, BothWorkersLiveOnAndServeOnceItIsBack) {
    const ChangeCase& c = GetParam();
    start_server_with_camera();
    const pid_t pid = server_pid();
    ASSERT_GT(pid, 0) << read_file(camera_->log);
    pc::Fd socket;
    pc::Datagram hello;
    ASSERT_NO_FATAL_FAILURE(hear_responder(&socket, &hello));
    const int tasks = task_count(pid);
    ASSERT_GT(tasks, 0);

    ASSERT_EQ(box_command(c.break_command), 0);
    std::vector<int> broken = task_counts_over(pid, broken_watch_ms);
    EXPECT_EQ(broken, std::vector<int>(broken.size(), tasks)) << counts_text(broken);
    ASSERT_EQ(box_command(c.mend_command), 0);

    // Within a few responder passes the search is answered again.
    ASSERT_TRUE(search_until_hello(socket.fd, box_broadcast, &hello));
    EXPECT_EQ(pc::text_of(hello.bytes), hello_for(box_address));
    expect_client_served(box_address);
    EXPECT_EQ(task_count(pid), tasks);
}

INSTANTIATE_TEST_SUITE_P(Cases, InterfaceChange, ::testing::ValuesIn(change_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A point-to-point first interface ---------------------------------------------

// The lookup gives the peer's address where a broadcast address would be.
// The listener serves on the interface's own address and follows it; the
// responder stays silent (no broadcast crosses such a link) but lives on, and
// answers as soon as the first interface has a broadcast address again.
TEST_F(NetworkChange, PointToPointFirstInterface) {
    const std::string box_link = net_.box_link;
    const std::string client_link = net_.client_link;
    box_command("ip addr flush dev " + box_link + " && ip addr add " + box_address + " peer " +
                client_address + "/32 dev " + box_link);
    client_command("ip addr flush dev " + client_link + " && ip addr add " + client_address +
                   " peer " + box_address + "/32 dev " + client_link);
    start_server_with_camera();
    const pid_t pid = server_pid();
    ASSERT_GT(pid, 0) << read_file(camera_->log);
    expect_client_served(box_address);
    const int tasks = task_count(pid);
    ASSERT_GT(tasks, 0);

    // Silent: a search sent to the box over several responder passes is never
    // answered, and no socket is ever bound to the discovery port.
    pc::Fd socket = pc::udp_socket("0.0.0.0", pc::discovery_port);
    ASSERT_TRUE(socket.valid());
    pc::Datagram hello;
    bool answered = false;
    std::string udp_sockets;
    for (int i = 0; i < 5 && !answered; ++i) {
        ASSERT_TRUE(pc::send_datagram(socket.fd, box_address, pc::discovery_port,
                                      pc::bytes_of(pc::search_text())));
        answered = pc::wait_hello(socket.fd, 1000, &hello);
        std::string output;
        ASSERT_EQ(run_in(net_.box, "ss -Huan 'sport = :1899'", 5000, &output), 0);
        udp_sockets += output;
    }
    EXPECT_FALSE(answered) << pc::text_of(hello.bytes);
    EXPECT_EQ(udp_sockets, "");
    EXPECT_EQ(task_count(pid), tasks);

    // The listener follows the interface's new address.
    box_command("ip addr del " + std::string(box_address) + " peer " + client_address +
                "/32 dev " + box_link + " && ip addr add " + other_box_address + " peer " +
                other_client_address + "/32 dev " + box_link);
    client_command("ip addr add " + std::string(other_client_address) + " peer " +
                   other_box_address + "/32 dev " + client_link);
    expect_client_served(other_box_address);
    EXPECT_EQ(task_count(pid), tasks);

    // A broadcast network on the same interface: the responder answers.
    box_command("ip addr flush dev " + box_link + " && ip addr add " + box_address + "/24 brd " +
                box_broadcast + " dev " + box_link);
    client_command("ip addr flush dev " + client_link + " && ip addr add " + client_address +
                   "/24 brd " + box_broadcast + " dev " + client_link);
    ASSERT_TRUE(search_until_hello(socket.fd, box_broadcast, &hello));
    EXPECT_EQ(pc::text_of(hello.bytes), hello_for(box_address));
    expect_client_served(box_address);
    EXPECT_EQ(task_count(pid), tasks);
}

}  // namespace
