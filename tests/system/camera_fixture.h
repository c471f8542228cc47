// BoxTest with the virtual PTP camera attached: the server runs under
// vcam-serve (or vcam-fuse, rig.h), which holds the camera in its own process and reports what the
// camera received when it is stopped.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "box_fixture.h"

namespace systest {

// A class request on the camera's control pipe, as its record gives it.
struct ClassRequest {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    std::vector<uint8_t> data;  // what came (OUT) or what was answered (IN)
};

// What the camera received, read back after vcam-serve has ended.
struct CameraRecord {
    bool ok = false;
    std::string error;
    std::vector<std::vector<uint8_t>> out;  // every OUT transfer, in order
    std::map<std::string, std::vector<uint8_t>> objects;  // name -> content, at the end
    std::vector<ClassRequest> class_requests;  // in order
};

class CameraTest : public BoxTest {
protected:
    // Returns once the server listens (clients such as gphoto2 do not wait
    // for a listener that is not there yet).
    // options: vcam-serve's, e.g. {"--layout", "other-class"}.
    void start_server_with_camera(const std::vector<std::string>& options = {}) {
        camera_dump_ = dir_ + "/camera";
        std::vector<std::string> argv = {camera_program(), "--dump", camera_dump_};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        for (const std::string& arg : server_argv()) argv.push_back(arg);
        camera_ = &start(argv, "vcam-serve.log");
        ASSERT_TRUE(wait_for_listener(box_address)) << read_file(camera_->log);
    }

    // Stops vcam-serve (and with it the server) and reads the camera's record.
    CameraRecord stop_camera();

    // Sends the search to the broadcast address until a hello comes (bounded
    // in tries): the first search of a test may reach the responder before it
    // has started, or between two passes. Each try waits long, so that a
    // hello is hardly ever late for its own search and then taken for the
    // answer to something sent after it; but not as long as a responder pass
    // (its 3 s receive time-out). Any datagram starts a new pass, and a pass
    // ends 3 s after it starts: searches 3 s apart, once one has fallen
    // between two passes, keep falling at the rebuild of the next socket.
    // Of two searches 2 s apart, at most one falls between passes.
    bool search_until_hello(int fd, const char* broadcast, ptpip_client::Datagram* hello) {
        constexpr int searches = 7;
        constexpr int search_wait_ms = 2000;
        return search_answered(fd, fd, broadcast, searches, search_wait_ms, hello);
    }

    // A discovery socket here (port 1899) that has had a hello for a search
    // to the box's broadcast address: the responder is up. The hello in
    // *hello.
    void hear_responder(ptpip_client::Fd* socket, ptpip_client::Datagram* hello) {
        *socket = ptpip_client::udp_socket("0.0.0.0", ptpip_client::discovery_port);
        ASSERT_TRUE(socket->valid());
        ASSERT_TRUE(search_until_hello(socket->fd, box_broadcast, hello));
    }

    // gphoto2 in the client namespace as the admitted client: its GUID from
    // a fresh settings file in a private HOME, its friendly name from its own
    // host name (a private UTS namespace). Returns its exit status.
    int gphoto2(const std::vector<std::string>& args, std::string* output);

    Process* camera_ = nullptr;
    std::string camera_dump_;
};

}  // namespace systest
