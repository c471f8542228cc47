// One private network per test (the system tests' two namespaces), the check
// tool run in the client namespace, and the shipped server started in the box
// namespace, with or without the virtual camera. Everything is torn down in
// TearDown, on failure too.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "rig.h"
#include "system_support.h"

namespace checktest {

// Bounds that only keep a failing case from hanging: the tool's own
// time-outs (a few seconds here) end it long before.
constexpr int tool_bound_ms = 60000;
constexpr int step_ms = 50;

class CheckBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = systest::make_temp_dir("check-" + std::to_string(next_tag()));
        ASSERT_FALSE(dir_.empty());
        std::string error;
        ASSERT_TRUE(systest::create_network(std::to_string(next_tag()), &net_, &error)) << error;
    }

    void TearDown() override {
        for (systest::Process& p : processes_) systest::stop(p);
        systest::destroy_network(net_);
        if (HasFailure()) {
            fprintf(stderr, "test files kept in %s\n", dir_.c_str());
        } else {
            systest::remove_tree(dir_);
        }
    }

    static int next_tag() {
        static std::atomic<int> tag{0};
        return tag++;
    }

    // The tool in the client namespace; stdout and stderr together.
    int check(const std::vector<std::string>& args, std::string* output) {
        std::vector<std::string> argv = {VX_CHECK_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return systest::run_argv_in(net_.client, argv, tool_bound_ms, output);
    }

    // Whether something listens on TCP 15740 in the box namespace, looked at
    // from there: a probe connection would be taken as a client.
    bool wait_listening() {
        for (int waited = 0; waited < systest::server_start_bound_ms(); waited += step_ms) {
            if (systest::box_tcp_listeners(net_.box).find(":15740") != std::string::npos)
                return true;
            systest::pause_ms(step_ms);
        }
        return false;
    }

    void start_in_box(const std::vector<std::string>& argv, const std::string& log) {
        processes_.push_back(systest::spawn_in(net_.box, argv, dir_ + "/" + log));
        ASSERT_TRUE(wait_listening()) << systest::read_file(dir_ + "/" + log);
    }

    // The server binary alone: libusb finds no USB at all.
    void start_server_without_camera() { start_in_box(systest::server_argv(), "server.log"); }

    // The server under vcam-serve (or vcam-fuse, rig.h) with the virtual
    // PTP camera; options are vcam-serve's (faults, layouts).
    void start_server_with_camera(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {systest::camera_program()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        for (const std::string& arg : systest::server_argv()) argv.push_back(arg);
        start_in_box(argv, "vcam-serve.log");
    }

    void netns_command(const std::string& netns, const std::string& command) {
        std::string out;
        ASSERT_EQ(systest::run_in(netns, command, 10000, &out), 0) << command << ": " << out;
    }

    static std::string listing_of(const std::string& dir) {
        std::string listing;
        systest::run_in("", "ls -A " + dir, 5000, &listing);
        return listing;
    }

    systest::Network net_;
    std::string dir_;
    std::vector<systest::Process> processes_;
};

}  // namespace checktest
