// usbfs's cap on pending transfers as the virtual camera enforces it, the
// pieces a long container goes out in, and the pieces the rest of a data
// block is read in: bounded by the container's own end, whole packets each,
// zero-length packets inside bounded.
#include "camera/data_pieces.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera/container.h"
#include "camera_fixture.h"
#include "vcam/bus.h"
#include "vcam/vcam.h"

namespace {

using camera_test::CameraTest;
using camera_test::HeldCamera;
using Bytes = std::vector<uint8_t>;

constexpr unsigned int timeout_ms = 12500;
constexpr uint16_t op_get_object = 0x1009;

Bytes pattern_bytes(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return out;
}

void LIBUSB_CALL mark_done(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

TEST_F(CameraTest, PendingTransfersAbove16MiBInAllAreRefusedAsByTheKernel) {
    auto cam = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
    ASSERT_NO_FATAL_FAILURE(attach({cam}));
    HeldCamera held;
    ASSERT_EQ(held.open(), 1);
    libusb_device_handle* handle = held.link.handle;

    // One synchronous transfer: the whole cap passes, a byte more does not.
    Bytes big(vcam::usbfs_memory_limit + 1, 0x5A);
    int sent = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle, held.link.bulk_out_endpoint, big.data(),
                                   static_cast<int>(big.size()), &sent, timeout_ms),
              LIBUSB_ERROR_NO_MEM);
    EXPECT_TRUE(vcam::out_transfers(*cam).empty());
    EXPECT_EQ(libusb_bulk_transfer(handle, held.link.bulk_out_endpoint, big.data(),
                                   static_cast<int>(vcam::usbfs_memory_limit), &sent, timeout_ms),
              0);
    ASSERT_EQ(vcam::out_transfers(*cam).size(), 1u);

    // Transfers in flight count together: two of 6 MiB fit, a third does not;
    // once they are reaped the memory is free again.
    const int six = 6 << 20;
    vcam::push_container(*cam, Bytes(3 * static_cast<size_t>(six) + 100, 1));
    std::vector<Bytes> buffers(3, Bytes(static_cast<size_t>(six)));
    std::vector<libusb_transfer*> transfers;
    int done[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        transfers.push_back(libusb_alloc_transfer(0));
        libusb_fill_bulk_transfer(transfers[k], handle, held.link.bulk_in_endpoint, buffers[k].data(),
                                  six, mark_done, &done[k], timeout_ms);
    }
    ASSERT_EQ(libusb_submit_transfer(transfers[0]), 0);
    ASSERT_EQ(libusb_submit_transfer(transfers[1]), 0);
    EXPECT_EQ(libusb_submit_transfer(transfers[2]), LIBUSB_ERROR_NO_MEM);
    for (int k = 0; k < 2; ++k) {
        for (int round = 0; round < 50 && !done[k]; ++round) {
            timeval tv{0, 100000};
            libusb_handle_events_timeout_completed(nullptr, &tv, &done[k]);
        }
        ASSERT_TRUE(done[k]);
        EXPECT_EQ(transfers[k]->status, LIBUSB_TRANSFER_COMPLETED);
        EXPECT_EQ(transfers[k]->actual_length, six);
    }
    EXPECT_TRUE(camera_test::settles([&] { return vcam::transfer_memory(*cam) == 0; }));
    EXPECT_EQ(vcam::transfer_memory_peak(*cam), vcam::usbfs_memory_limit);
    for (libusb_transfer* t : transfers) libusb_free_transfer(t);
}

TEST_F(CameraTest, LongContainersGoOutInWholePacketPiecesUnderTheCap) {
    auto cam = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
    ASSERT_NO_FATAL_FAILURE(attach({cam}));
    HeldCamera held;
    ASSERT_EQ(held.open(), 1);
    const size_t piece = camera::bulk_send_piece_size;
    struct Case {
        std::string name;
        size_t length;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        // A multiple of the packet size ends with a zero-length packet.
        {"one receive", 16384, {16384, 0}},
        {"exactly one piece", piece, {piece, 0}},
        {"one piece and one byte", piece + 1, {piece, 1}},
        {"two pieces less a packet", 2 * piece - 512, {piece, piece - 512, 0}},
        {"24 MiB and 13 bytes", (size_t{24} << 20) + 13, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = vcam::out_transfers(*cam).size();
        Bytes block = pattern_bytes(c.length, 3);
        ASSERT_EQ(camera::send_container(held.link, block.data(), static_cast<int>(block.size())), 1);
        std::vector<Bytes> out = vcam::out_transfers(*cam);
        Bytes joined;
        for (size_t t = before; t < out.size(); ++t) {
            if (t + 1 < out.size() && !out[t + 1].empty()) {
                EXPECT_EQ(out[t].size(), piece);
            }
            if (!c.pieces.empty() && t - before < c.pieces.size()) {
                EXPECT_EQ(out[t].size(), c.pieces[t - before]);
            }
            joined.insert(joined.end(), out[t].begin(), out[t].end());
        }
        if (!c.pieces.empty()) {
            EXPECT_EQ(out.size() - before, c.pieces.size());
        }
        EXPECT_EQ(joined, block);
    }
    EXPECT_LE(vcam::transfer_memory_peak(*cam), static_cast<size_t>(camera::pending_transfer_limit));
}

// What the reader delivers for a container with owed bytes still to come.
struct ReadResult {
    int ok = 0;
    Bytes bytes;
};

bool collect(void* bytes, const uint8_t* data, int length) {
    static_cast<Bytes*>(bytes)->insert(static_cast<Bytes*>(bytes)->end(), data, data + length);
    return true;
}

ReadResult read_pieces(const camera::CameraLink& link, uint64_t owed) {
    ReadResult result;
    result.ok = camera::read_data_pieces(link, owed, collect, &result.bytes);
    return result;
}

TEST_F(CameraTest, PiecesEndAtTheContainersEndAndTheNextContainerIsWhole) {
    auto cam = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
    ASSERT_NO_FATAL_FAILURE(attach({cam}));
    HeldCamera held;
    ASSERT_EQ(held.open(), 1);
    const uint64_t piece = camera::data_piece_size;
    // Lengths of the rest (what follows a first receive of 16384 bytes)
    // around multiples of the packet and of the piece size.
    const uint64_t rests[] = {1,         511,       512,           513,           piece - 512,
                              piece - 1, piece,     piece + 1,     piece + 512,   3 * piece - 1,
                              3 * piece, 3 * piece + 1, 4 * piece + 511, 7 * piece + 512};
    uint8_t first[camera::bulk_receive_size];
    for (uint64_t rest : rests) {
        SCOPED_TRACE("rest " + std::to_string(rest));
        const uint64_t payload = 16384 - 12 + rest;
        vcam::push_generated_data(*cam, op_get_object, 0, payload, 77,
                                  static_cast<uint32_t>(payload + 12));
        vcam::push_response(*cam, ptp::rc_ok, 0);
        int transferred = 0;
        ASSERT_EQ(camera::receive_container_start(held.link, first, &transferred), 1);
        ASSERT_EQ(transferred, 16384);
        ReadResult got = read_pieces(held.link, rest);
        ASSERT_EQ(got.ok, 1);
        ASSERT_EQ(got.bytes.size(), rest);
        Bytes expected(rest);
        vcam::fill_pattern(77, 16384 - 12, expected.data(), expected.size());
        EXPECT_EQ(got.bytes, expected);
        // Nothing of the response was taken by a piece: it comes whole
        // (after the zero-length packet of a block of whole packets).
        ASSERT_EQ(camera::receive_container_start(held.link, first, &transferred), 1);
        ASSERT_EQ(transferred, 12);
        EXPECT_EQ(camera::get_container_header(first).type, camera::container_response);
        EXPECT_TRUE(camera_test::settles([&] { return vcam::transfer_memory(*cam) == 0; }));
    }
    EXPECT_LE(vcam::transfer_memory_peak(*cam), static_cast<size_t>(camera::pending_transfer_limit));
}

// Some cameras close no container with a zero-length packet: a piece that
// asked for more than the container still owes would run on into the
// response behind it. Each piece asks only for what is still owed beyond
// the pieces already in flight, so the last one ends at the container's end.
TEST_F(CameraTest, PiecesAskOnlyForWhatTheContainerStillOwesWithoutAZeroLengthPacket) {
    auto cam = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
    ASSERT_NO_FATAL_FAILURE(attach({cam}));
    HeldCamera held;
    ASSERT_EQ(held.open(), 1);
    const size_t piece = camera::data_piece_size;
    // Rests after the first receive, each a multiple of the packet: the last
    // piece a short one behind whole pieces, or whole pieces only.
    const size_t rests[] = {512, piece, piece + 512, 2 * piece + 512, 3 * piece + 512,
                            7 * piece + 512};
    uint8_t first[camera::bulk_receive_size];
    for (size_t rest : rests) {
        SCOPED_TRACE("rest " + std::to_string(rest));
        const Bytes payload = pattern_bytes(16384 - 12 + rest, static_cast<uint8_t>(rest >> 9));
        vcam::push_container_without_zlp(*cam, vcam::data_container(op_get_object, 0, payload));
        vcam::push_response(*cam, ptp::rc_ok, 0);
        int transferred = 0;
        ASSERT_EQ(camera::receive_container_start(held.link, first, &transferred), 1);
        ASSERT_EQ(transferred, 16384);
        ReadResult got = read_pieces(held.link, rest);
        ASSERT_EQ(got.ok, 1);
        EXPECT_EQ(got.bytes, Bytes(payload.begin() + (16384 - 12), payload.end()));
        // The response, next in the pipe, is read as the response.
        ASSERT_EQ(camera::receive_container_start(held.link, first, &transferred), 1);
        ASSERT_EQ(transferred, 12);
        EXPECT_EQ(camera::get_container_header(first).type, camera::container_response);
        vcam::power_cycle(*cam);  // nothing left over for the next case
    }
}

// Several pieces stay asked of the camera while one goes to the sink: when
// a piece is handed on, the next two have been asked for already (fewer
// only when the container owes no more), so the camera keeps sending while
// the client is written to. Counted by the camera's own record of the
// requests it answered, which both attachments keep alike.
TEST_F(CameraTest, TwoPiecesStayInFlightWhileOneIsHandedOn) {
    auto cam = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
    ASSERT_NO_FATAL_FAILURE(attach({cam}));
    HeldCamera held;
    ASSERT_EQ(held.open(), 1);
    const uint64_t piece = camera::data_piece_size;
    const uint64_t pieces = 8;
    const uint64_t rest = pieces * piece - 100;
    vcam::push_generated_data(*cam, op_get_object, 0, 16384 - 12 + rest, 31,
                              static_cast<uint32_t>(16384 + rest));
    vcam::push_response(*cam, ptp::rc_ok, 0);
    uint8_t first[camera::bulk_receive_size];
    int transferred = 0;
    ASSERT_EQ(camera::receive_container_start(held.link, first, &transferred), 1);

    struct Sampler {
        const vcam::Device* cam;
        int requests_before;  // the first receive's
        std::vector<int> ahead;  // pieces asked for beyond those handed on, at each hand-on
    };
    Sampler sampler{cam.get(), vcam::in_transfer_count(*cam), {}};
    auto sample = [](void* context, const uint8_t*, int) {
        Sampler* s = static_cast<Sampler*>(context);
        const int asked = vcam::in_transfer_count(*s->cam) - s->requests_before;
        s->ahead.push_back(asked - static_cast<int>(s->ahead.size()) - 1);
        return true;
    };
    ASSERT_EQ(camera::read_data_pieces(held.link, rest, sample, &sampler), 1);
    ASSERT_EQ(sampler.ahead.size(), pieces);
    std::vector<int> expected;
    for (uint64_t k = 1; k <= pieces; ++k) {
        expected.push_back(static_cast<int>(pieces - k < 2 ? pieces - k : 2));
    }
    EXPECT_EQ(sampler.ahead, expected);
    EXPECT_LE(vcam::transfer_memory_peak(*cam), static_cast<size_t>(camera::pending_transfer_limit));
}

// A piece that fails while others still wait for bytes that will never come
// ends the phase at once: those are cancelled, not left to their own 12.5 s
// time-outs. A reply the camera queues afterwards is read whole.
TEST_F(CameraTest, AFailedPieceCancelsTheOthersAtOnce) {
    const uint64_t piece = camera::data_piece_size;
    // Well under the transfer time-out, with room for a loaded machine.
    constexpr auto phase_bound = std::chrono::seconds(3);
    struct Case {
        std::string name;
        int arriving;  // whole pieces the camera sends before the failing one
    };
    const Case cases[] = {
        {"the first piece fails", 0},
        {"the first piece arrives, the second fails", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_fresh_camera([&](vcam::Device& cam, const camera::CameraLink& link) {
            for (int k = 0; k < c.arriving; ++k) {
                vcam::push_transfer(cam, pattern_bytes(piece, static_cast<uint8_t>(k)));
            }
            vcam::fail_in(cam, c.arriving, vcam::Fault::io);
            const auto start = std::chrono::steady_clock::now();
            ReadResult got = read_pieces(link, 4 * piece);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(got.ok, 0);
            EXPECT_EQ(got.bytes.size(), static_cast<size_t>(c.arriving) * piece);
            EXPECT_LT(took, phase_bound)
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            EXPECT_TRUE(camera_test::settles([&] { return vcam::transfer_memory(cam) == 0; }));

            vcam::push_response(cam, ptp::rc_ok, 7);
            uint8_t reply[camera::bulk_receive_size];
            int transferred = 0;
            ASSERT_EQ(camera::receive_container_start(link, reply, &transferred), 1);
            ASSERT_EQ(transferred, 12);
            const camera::ContainerHeader header = camera::get_container_header(reply);
            EXPECT_EQ(header.type, camera::container_response);
            EXPECT_EQ(header.transaction_id, 7);
        });
    }
}

TEST_F(CameraTest, ZeroLengthPacketsInsideTheDataAreBounded) {
    const Bytes rest = pattern_bytes(1000, 9);
    struct Case {
        std::string name;
        int zero_length;  // in a row, in the middle of the rest
        int ok;
    };
    const Case cases[] = {
        {"one", 1, 1},
        {"the bound", camera::max_zero_length_packets, 1},
        {"one more than the bound", camera::max_zero_length_packets + 1, 0},
        {"without end (a thousand)", 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_fresh_camera([&](vcam::Device& cam, const camera::CameraLink& link) {
            vcam::push_transfer(cam, Bytes(rest.begin(), rest.begin() + 512));
            for (int k = 0; k < c.zero_length; ++k) vcam::push_zero_length(cam);
            vcam::push_transfer(cam, Bytes(rest.begin() + 512, rest.end()));
            ReadResult got = read_pieces(link, rest.size());
            EXPECT_EQ(got.ok, c.ok);
            if (c.ok) {
                EXPECT_EQ(got.bytes, rest);
            }
            // A failed phase gives every transfer back before it returns.
            EXPECT_TRUE(camera_test::settles([&] { return vcam::transfer_memory(cam) == 0; }));
        });
    }
}

TEST_F(CameraTest, AFailedPieceEndsThePhaseWithNothingLeftInFlight) {
    const uint64_t piece = camera::data_piece_size;
    const vcam::Fault faults[] = {vcam::Fault::io, vcam::Fault::stall, vcam::Fault::timeout,
                                  vcam::Fault::vanished};
    for (vcam::Fault fault : faults) {
        for (int failing = 0; failing < 4; ++failing) {
            // A request never answered costs the real time-out through
            // umockdev: one such case there, every one with the fake.
            if (fault == vcam::Fault::timeout && vcam::timeouts_are_real() && failing != 1) {
                continue;
            }
            SCOPED_TRACE("piece " + std::to_string(failing) + " fails, fault " +
                         std::to_string(static_cast<int>(fault)));
            on_fresh_camera([&](vcam::Device& cam, const camera::CameraLink& link) {
                vcam::push_generated_data(cam, op_get_object, 0, 4 * piece - 12, 5,
                                          static_cast<uint32_t>(4 * piece));
                vcam::fail_in(cam, failing, fault);
                ReadResult got = read_pieces(link, 4 * piece);
                EXPECT_EQ(got.ok, 0);
                EXPECT_TRUE(camera_test::settles([&] { return vcam::transfer_memory(cam) == 0; }));
            });
        }
    }
}

}  // namespace
