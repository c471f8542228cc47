#include "system_support.h"

#include <gtest/gtest.h>

namespace systest {

const std::vector<uint8_t> expected_command_ack = {
    0x30, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x11, 0x11, 0x11, 0x30, 0x40,
    0x55, 0x00, 0x6E, 0x00, 0x6B, 0x00, 0x6E, 0x00, 0x6F, 0x00, 0x77, 0x00, 0x6E, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
const std::vector<uint8_t> expected_event_ack = {0x08, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};

bool search_answered(int send_fd, int listen_fd, const char* to, int searches, int wait_ms,
                     ptpip_client::Datagram* hello) {
    for (int i = 0; i < searches; ++i) {
        if (!ptpip_client::send_datagram(send_fd, to, ptpip_client::discovery_port,
                                         ptpip_client::bytes_of(ptpip_client::search_text()))) {
            ADD_FAILURE() << "the search could not be sent";
            return false;
        }
        if (ptpip_client::wait_hello(listen_fd, wait_ms, hello)) return true;
    }
    return false;
}

bool create_network(const std::string& tag, Network* out, std::string* error) {
    return netproc::create_network("vxsys-", tag, out, error);
}

}  // namespace systest
