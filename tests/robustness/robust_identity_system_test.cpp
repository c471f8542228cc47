// Security against the shipped server with the camera attached: only the one
// client identity is admitted (every near miss is refused and never reaches
// the camera), and whatever lengths an admitted client announces, the
// server's memory stays bounded.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "robust_box.h"
#include "robust_proc.h"

namespace {

using namespace robust;
namespace pc = ptpip_client;
using systest::box_address;

struct NearMiss {
    std::string name;
    pc::Identity identity;
};

// The admitted identity changed in one small way each: every GUID byte, every
// letter of the name shifted by one, case changes, truncations, an extra
// character anywhere before the 14th.
std::vector<NearMiss> near_misses() {
    const pc::Identity admitted = pc::admitted_identity();
    const std::string name = "Vornaktetherix";
    std::vector<NearMiss> cases;
    for (size_t i = 0; i < admitted.guid.size(); ++i) {
        for (int delta : {1, -1}) {
            pc::Identity id = admitted;
            id.guid[i] = static_cast<uint8_t>(id.guid[i] + delta);
            cases.push_back({"guid_byte_" + std::to_string(i) + (delta > 0 ? "_plus_1" : "_minus_1"), id});
        }
    }
    for (size_t i = 0; i < name.size(); ++i) {
        pc::Identity id = admitted;
        std::string other = name;
        other[i] = static_cast<char>(other[i] + 1);
        id.name = pc::units(other);
        cases.push_back({"name_letter_" + std::to_string(i) + "_next_letter", id});
        other = name;
        other[i] = static_cast<char>(isupper(static_cast<unsigned char>(other[i]))
                                         ? tolower(static_cast<unsigned char>(other[i]))
                                         : toupper(static_cast<unsigned char>(other[i])));
        id.name = pc::units(other);
        cases.push_back({"name_letter_" + std::to_string(i) + "_other_case", id});
        id.name = pc::units(name.substr(0, i) + "_" + name.substr(i));
        cases.push_back({"name_extra_character_before_" + std::to_string(i), id});
    }
    for (size_t length = 0; length < name.size(); ++length) {
        pc::Identity id = admitted;
        id.name = pc::units(name.substr(0, length));
        cases.push_back({"name_cut_to_" + std::to_string(length), id});
    }
    {
        std::string lower = name, upper = name;
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        pc::Identity id = admitted;
        id.name = pc::units(lower);
        cases.push_back({"name_all_lower_case", id});
        id.name = pc::units(upper);
        cases.push_back({"name_all_upper_case", id});
    }
    {
        // The name's 14 letters as the GUID's case changed.
        pc::Identity id = admitted;
        id.guid[0] = 'v';
        cases.push_back({"guid_first_letter_lower_case", id});
    }
    {
        pc::Identity id = admitted;
        id.guid.fill(0);
        cases.push_back({"guid_all_zero", id});
    }
    return cases;
}

using Identity = RobustBox;

TEST_F(Identity, NearMissesAreRefusedAndNeverReachTheCamera) {
    const std::string dump = dir_ + "/camera";
    ASSERT_NO_FATAL_FAILURE(start_camera_server({"--dump", dump}));
    const std::vector<NearMiss> cases = near_misses();
    for (const NearMiss& c : cases) {
        SCOPED_TRACE(c.name);
        // Both connections at once, as a client that does not wait for the
        // command ack: the event handshake is answered, then both are closed
        // and the command connection never carried a byte back. Tried again
        // when a connection is dropped with a listener being rebuilt.
        bool refused = false;
        for (int attempt = 0; attempt < 5 && !refused; ++attempt) {
            if (attempt > 0) systest::pause_ms(200);
            pc::Fd command = pc::connect_tcp(box_address, pc::ptpip_port, systest::connect_timeout_ms);
            if (!command.valid() || !pc::write_bytes(command.fd, pc::init_command_request(c.identity))) {
                continue;
            }
            pc::Fd event = pc::connect_tcp(box_address, pc::ptpip_port, systest::connect_timeout_ms);
            if (!event.valid() || !pc::write_bytes(event.fd, pc::init_event_request(0x00001234))) {
                continue;
            }
            std::vector<uint8_t> raw;
            if (pc::read_init_event_ack(event.fd, systest::reply_timeout_ms, &raw) != pc::Io::ok) continue;
            // Nothing ever comes on the command connection: it is just closed.
            EXPECT_EQ(pc::watch_peer(command.fd, systest::reply_timeout_ms), pc::Peer::closed);
            refused = true;
        }
        EXPECT_TRUE(refused);
    }
    printf("[ figures  ] %zu near-miss identities refused\n", cases.size());
    // The admitted client last: its one session is all the camera ever saw.
    ASSERT_TRUE(serve_reference_session());
    systest::stop(*camera_, 20000);
    std::string summary = systest::read_file(dump + "/summary.txt");
    SessionTransfers t = reference_transfers();
    EXPECT_NE(summary.find("out_transfers " + std::to_string(t.out) + "\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("in_transfers " + std::to_string(t.in) + "\n"), std::string::npos) << summary;
}

// An admitted client announces lengths it never sends: a huge Start Data
// total (at, above and far above the bound of what is held, and negative), a
// huge parameter count, huge Data and other packet lengths. Then it sends a
// little and hangs up. None of it may be sized into memory that is touched:
// the server's peak resident size stays where it was.
TEST_F(Identity, AnnouncedSessionLengthsKeepMemoryBounded) {
    ASSERT_NO_FATAL_FAILURE(start_camera_server());
    ASSERT_NO_FATAL_FAILURE(take_baseline());
    const long peak_before = peak_rss_kib(server_pid());
    ASSERT_GT(peak_before, 0);

    auto le32 = [](std::vector<uint8_t>& out, uint32_t v) { pc::put_le32(out, v); };
    auto start_data = [&](uint32_t total) {
        std::vector<uint8_t> body;
        le32(body, 2);
        le32(body, total);
        le32(body, 0);
        return pc::packet(pc::packet_start_data, body);
    };
    auto upload_request = [] { return pc::operation_request(pc::data_phase_out, 0x100D, 2, {}); };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;  // after OpenSession
    };
    std::vector<uint8_t> little(64 << 10, 0x3C);
    std::vector<Case> cases;
    for (uint32_t total : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x08000001u, 0x08000000u, 0x04000000u}) {
        std::vector<uint8_t> bytes = upload_request();
        std::vector<uint8_t> start = start_data(total);
        bytes.insert(bytes.end(), start.begin(), start.end());
        std::vector<uint8_t> data;
        le32(data, 0x7FFFFFF0u);  // a Data packet that announces 2 GiB
        le32(data, pc::packet_data);
        le32(data, 2);
        data.insert(data.end(), little.begin(), little.end());
        bytes.insert(bytes.end(), data.begin(), data.end());
        cases.push_back({"huge_start_data_total", bytes});
    }
    {
        // An Operation Request whose length announces half a billion parameters.
        std::vector<uint8_t> bytes;
        le32(bytes, 0x7FFFFFFFu);
        le32(bytes, pc::packet_operation_request);
        le32(bytes, 1);
        bytes.push_back(0x01);
        bytes.push_back(0x10);
        le32(bytes, 2);
        bytes.insert(bytes.end(), little.begin(), little.end());
        cases.push_back({"huge_parameter_count", bytes});
    }
    {
        // The largest count still relayed: 4093 parameters, 16384 bytes of command.
        std::vector<uint32_t> params(4093, 7);
        cases.push_back({"largest_parameter_count", pc::operation_request(1, 0x1001, 2, params)});
    }
    {
        // A packet of another type that announces 2 GiB; 64 KiB follow.
        std::vector<uint8_t> bytes;
        le32(bytes, 0x7FFFFFFFu);
        le32(bytes, pc::packet_probe_request);
        bytes.insert(bytes.end(), little.begin(), little.end());
        cases.push_back({"huge_other_packet", bytes});
    }
    const std::vector<Step> reference = reference_session();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc::Client client;
        ASSERT_TRUE(connect_admitted(&client));
        ASSERT_TRUE(pc::write_bytes(client.command.fd, reference[2].bytes));  // OpenSession
        pc::Reply reply;
        ASSERT_EQ(pc::read_reply(client.command.fd, systest::reply_timeout_ms, &reply), pc::Io::ok);
        (void)pc::write_bytes(client.command.fd, c.bytes);
        systest::pause_ms(100);
        client.command.reset();
        client.event.reset();
        EXPECT_TRUE(back_to_normal(20000));
    }
    const long peak_after = peak_rss_kib(server_pid());
    printf("[ figures  ] announced lengths: peak resident %ld KiB before, %ld KiB after; %s\n",
           peak_before, peak_after, figures(server_pid()).c_str());
    // 64 KiB of parameters and a few 64 KiB pieces were really sent; a
    // buffer sized from any announced length and filled would be far more.
    if (resident_size_is_meaningful) {
        EXPECT_LE(peak_after, peak_before + 1024);
    }
}

}  // namespace
