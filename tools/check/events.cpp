// The events mode: the session held open for a while, each event the camera
// sends printed as it comes.
#include <chrono>
#include <cstdio>
#include <string>

#include "check/check.h"
#include "check/ptp_data.h"
#include "check/report.h"
#include "check/session.h"

namespace check {

namespace {

// Event packet: code u16, transaction ID u32, then u32 parameters.
constexpr size_t event_fixed_body = 6;
constexpr uint32_t packet_event = 8;

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void print_event(double at_seconds, const ptpip_client::Packet& p) {
    const uint16_t code = static_cast<uint16_t>(p.body[0] | p.body[1] << 8);
    const char* name = event_name(code);
    printf("%8.3f s  0x%04X %-22s tid 0x%08X", at_seconds, code, name != nullptr ? name : "event",
           le32(p.body, 2));
    for (size_t at = event_fixed_body; at + 4 <= p.body.size(); at += 4) {
        printf(" 0x%08X", le32(p.body, at));
    }
    printf("\n");
    fflush(stdout);
}

}  // namespace

int watch_events(const std::string& address, int timeout_ms, int watch_ms) {
    Session s;
    int rc = open_session(address, timeout_ms, &s);
    if (rc != exit_ok)
        return finish(s, rc);
    // An MTP camera reports changes only in what the session has listed.
    std::vector<uint32_t> handles;
    rc = object_handles(s, all_storages, &handles);
    if (rc != exit_ok)
        return finish(s, rc);
    printf("watching events for %.1f s\n", seconds(watch_ms));
    fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(watch_ms);
    int events = 0;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            break;
        const int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
        ptpip_client::Packet p;
        const ptpip_client::Io io = ptpip_client::read_packet(s.client.event.fd, left, &p);
        if (io == ptpip_client::Io::timeout)
            break;
        if (io != ptpip_client::Io::ok)
            return finish(s, fail(exit_transfer_failed, "the event connection was lost"));
        if (p.type != packet_event || p.body.size() < event_fixed_body)
            continue;  // not an event: nothing to show
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        print_event(at, p);
        ++events;
    }
    printf("%d event%s\n", events, events == 1 ? "" : "s");
    return finish(s, exit_ok);
}

}  // namespace check
