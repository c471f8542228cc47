// One private network per test with the shipped server on the box side; the
// test's own thread sits in the client namespace, so every socket it makes
// is a client's. Everything is torn down in TearDown, on failure too.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ptpip_client/ptpip_client.h"
#include "rig.h"
#include "system_support.h"

namespace systest {

// Bounds of the waits in these tests. None is a speed requirement: each is
// far above what the step takes, and only keeps a failing test from hanging.
constexpr int connect_timeout_ms = 10000;  // includes a listener being rebuilt
constexpr int reply_timeout_ms = 10000;
// Longest a server pass takes before the listener or responder is rebuilt
// (3 s), with margin.
constexpr int pass_bound_ms = 8000;
// The server's bound on both handshakes together, from the command
// connection's accept to the Init Event Ack: a behaviour, not a wait bound.
constexpr int handshake_deadline_ms = 10000;

// Both connections and handshakes of an admitted client to the box side.
inline ptpip_client::Handshake connect_admitted(ptpip_client::Client* client) {
    return ptpip_client::connect_client(box_address, ptpip_client::ptpip_port,
                                        ptpip_client::admitted_identity(), connect_timeout_ms,
                                        client);
}

// The next client once the last one is gone: a connection that reaches the
// old listener before the server has noticed the end of the session is
// closed unanswered with it, so a few tries.
inline void connect_next_client(ptpip_client::Client* client) {
    constexpr int tries = 5;
    ptpip_client::Handshake result = ptpip_client::Handshake::command_connect_failed;
    for (int i = 0; i < tries && result != ptpip_client::Handshake::ok; ++i) {
        *client = ptpip_client::Client{};
        result = connect_admitted(client);
    }
    ASSERT_EQ(result, ptpip_client::Handshake::ok) << ptpip_client::handshake_name(result);
}

// Commands for the box's namespace: the first leaves the box's address
// (on link) listed while nothing can be bound to it or to its broadcast
// address, as when the address goes between a lookup and a bind (its local
// routes are gone); the second mends that.
inline std::string unbindable_address_command(const std::string& link) {
    return "ip route del local " + std::string(box_address) + " dev " + link +
           " table local && ip route del broadcast " + box_broadcast + " dev " + link +
           " table local";
}
inline std::string mend_unbindable_address_command(const std::string& link) {
    const std::string address = std::string(box_address) + "/24 brd " + box_broadcast;
    return "ip addr del " + address + " dev " + link + " && ip addr add " + address + " dev " +
           link;
}

class BoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string tag = std::to_string(next_tag());
        dir_ = make_temp_dir(std::string(info->name()).substr(0, 20));
        ASSERT_FALSE(dir_.empty());
        std::string error;
        ASSERT_TRUE(create_network(tag, &net_, &error)) << error;
        client_ns_ = std::make_unique<EnterNetns>(net_.client);
        ASSERT_TRUE(client_ns_->ok);
    }

    void TearDown() override {
        for (Process& p : processes_) stop(p);
        client_ns_.reset();
        destroy_network(net_);
        if (HasFailure()) {
            // Kept for a look at the logs.
            fprintf(stderr, "test files kept in %s\n", dir_.c_str());
        } else {
            remove_tree(dir_);
        }
    }

    // The server binary alone: libusb finds no USB at all, so there is never
    // a camera. A guest's server (rig.h) is waited for until it listens: its
    // boot is the server's start there.
    // A box whose network was changed before it booted may have no address
    // to listen on: its server is waited for until it runs.
    Process& start_server_without_camera() {
        Process& server = start(server_argv(), "server.log");
        if (vm_rig() && changed_at_boot_) {
            EXPECT_TRUE(wait_for_server(server)) << read_file(server.log);
        } else if (vm_rig()) {
            EXPECT_TRUE(wait_for_listener(box_address)) << read_file(server.log);
        }
        changed_at_boot_ = false;
        return server;
    }

    bool wait_for_server(const Process& server) {
        const int64_t deadline = ptpip_client::now_ms() + server_start_bound_ms();
        for (int i = 0; i < 10000 && ptpip_client::now_ms() < deadline; ++i) {
            if (box_server_pid(net_.box, server.pid) > 0) return true;
            pause_ms(100);
        }
        return false;
    }

    Process& start(const std::vector<std::string>& argv, const std::string& log,
                   const std::vector<std::string>& env = {}) {
        processes_.push_back(spawn_in(net_.box, argv, dir_ + "/" + log, env));
        return processes_.back();
    }

    // Waits (bounded) until the server's listener is up on this address,
    // without connecting: a connection would be taken for a client.
    bool wait_for_listener(const std::string& address) {
        const std::string wanted = address + ":15740";
        const int64_t deadline = ptpip_client::now_ms() + server_start_bound_ms();
        for (int i = 0; i < 10000 && ptpip_client::now_ms() < deadline; ++i) {
            if (box_tcp_listeners(net_.box).find(wanted) != std::string::npos) return true;
            pause_ms(100);
        }
        return false;
    }

    // A change of the box's network (rig.h), bounded.
    int box_command(const std::string& command) {
        std::string output;
        bool at_boot = false;
        int status = box_network_command(net_.box, command, &output, &at_boot);
        EXPECT_EQ(status, 0) << command << ": " << output;
        changed_at_boot_ = changed_at_boot_ || at_boot;
        return status;
    }

    // Another program's listener on the box's address and the PTP/IP port.
    bool hold_listener_port(BoxListener* held) {
        bool at_boot = false;
        const bool ok = hold_box_listener(net_.box, box_address, ptpip_client::ptpip_port, held,
                                          &at_boot);
        changed_at_boot_ = changed_at_boot_ || at_boot;
        return ok;
    }

    // The box leaves 198.51.100.0/24 for 203.0.113.0/24; the client gets an
    // address there too and keeps its old one.
    void move_box_to_other_network() {
        std::string output;
        EXPECT_EQ(run_in(net_.client,
                         "ip addr add " + std::string(other_client_address) + "/24 brd " +
                             other_box_broadcast + " dev " + net_.client_link,
                         10000, &output),
                  0)
            << output;
        box_command("ip addr flush dev " + net_.box_link + " && ip addr add " +
                    std::string(other_box_address) + "/24 brd " + other_box_broadcast + " dev " +
                    net_.box_link);
    }

    // User plus system CPU time of the server so far, in clock ticks (100 a
    // second, on the box's kernel too); -1 when it cannot be read.
    long server_cpu_ticks(const Process& server) {
        const long pid = box_server_pid(net_.box, server.pid);
        if (pid <= 0) return -1;
        const std::string stat = box_proc_file(net_.box, pid, "stat");
        size_t end = stat.rfind(')');
        if (end == std::string::npos) return -1;
        // Fields after the command name: state is field 3, utime 14, stime 15.
        std::vector<std::string> fields;
        size_t at = end + 2;
        for (int i = 0; i < 20 && at < stat.size(); ++i) {
            size_t space = stat.find(' ', at);
            fields.push_back(stat.substr(at, space - at));
            if (space == std::string::npos) break;
            at = space + 1;
        }
        if (fields.size() < 13) return -1;
        return strtol(fields[11].c_str(), nullptr, 10) + strtol(fields[12].c_str(), nullptr, 10);
    }

    static int next_tag() {
        static int tag = 0;
        return tag++;
    }

    Network net_;
    std::string dir_;
    bool changed_at_boot_ = false;  // box_command() left changes for the guest's boot
    std::deque<Process> processes_;  // stable references
    std::unique_ptr<EnterNetns> client_ns_;
};

}  // namespace systest
