// The client's side of one relay run, for in-process tests: the relay serves
// one end of a socketpair on a thread of its own, the test speaks PTP/IP on
// the other. Every wait is bounded; the destructor ends and joins the relay.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "camera/camera_link.h"
#include "core/stream.h"
#include "ptpip_client/ptpip_client.h"
#include "relay/relay.h"
#include "wire.h"

namespace relay_test {

// Longest a test waits for the relay: above the 12.5 s USB time-out, so that
// only a relay that would never return runs into it.
constexpr auto relay_wait_limit = std::chrono::seconds(40);

class ClientLink {
public:
    ClientLink() { ptpip_client::socket_pair(SOCK_STREAM, &client_, &server_); }

    // The descriptors close after the relay is joined.
    ~ClientLink() {
        if (relay_.joinable()) {
            // A relay still blocked in a client read sees the end of the stream.
            shutdown(server_.fd, SHUT_RDWR);
            relay_.join();
        }
    }

    ClientLink(const ClientLink&) = delete;
    ClientLink& operator=(const ClientLink&) = delete;

    bool ok() const { return client_.fd >= 0; }

    // Bytes sent before start() must fit the socket's buffer (a few hundred
    // KiB); larger input goes after start(), while the relay consumes it.
    bool send(const Bytes& bytes) {
        return core::write_all(client_.fd, bytes.data(), static_cast<int>(bytes.size())) == 1;
    }

    // The relay reads the end of the stream after what was sent.
    void stop_sending() { shutdown(client_.fd, SHUT_WR); }

    // The client goes away: the relay can still read what was sent, but its
    // writes fail.
    void hang_up() { shutdown(client_.fd, SHUT_RDWR); }

    // Makes the relay's writes fail once the client has left about 4 KiB
    // unread for timeout_ms (a send buffer at the kernel's minimum and a send
    // time-out on the relay's end). Before start().
    bool limit_relay_sending(int timeout_ms) {
        int size = 1;  // raised to the minimum by the kernel
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        return setsockopt(server_.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0 &&
               setsockopt(server_.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    }

    // The server's receive time-out on the command connection, which is how
    // a client that falls silent shows. Before start().
    bool set_relay_receive_timeout(int timeout_ms) {
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        return setsockopt(server_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }

    // Runs relay_operations on its own thread. When it returns, its end is
    // shut down, so the client reads the end of the stream.
    void start(const camera::CameraLink& link) {
        relay_ = std::thread([this, link] {
            relay::relay_operations(link, server_.fd);
            shutdown(server_.fd, SHUT_RDWR);
            std::lock_guard<std::mutex> lock(mutex_);
            returned_ = true;
            changed_.notify_all();
        });
    }

    // Exactly n bytes, or fewer when the stream ends or the wait limit passes.
    Bytes read_exact(size_t n) { return read_until(n); }

    // Everything until the relay's end is shut down (the relay returned).
    Bytes read_to_end() { return read_until(SIZE_MAX); }

    // Up to n bytes handed to sink as they arrive (sink(bytes, count, offset)),
    // never held: for payloads of gigabytes. Ends early when the stream ends
    // or limit passes. Returns the count read.
    template <typename Sink>
    uint64_t read_stream(uint64_t n, std::chrono::seconds limit, Sink sink) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<uint8_t> piece(1 << 20);
        uint64_t got = 0;
        while (got < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{client_.fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) {
                continue;
            }
            size_t want = n - got < piece.size() ? static_cast<size_t>(n - got) : piece.size();
            ssize_t r = read(client_.fd, piece.data(), want);
            if (r <= 0) {
                break;
            }
            sink(piece.data(), static_cast<size_t>(r), got);
            got += static_cast<uint64_t>(r);
        }
        return got;
    }

    // Whether the relay returned, waiting for it up to the wait limit.
    bool wait_returned() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, relay_wait_limit, [this] { return returned_; });
    }

    // Whether the relay has returned, without waiting.
    bool returned() {
        std::lock_guard<std::mutex> lock(mutex_);
        return returned_;
    }

private:
    Bytes read_until(size_t n) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + relay_wait_limit;
        uint8_t piece[65536];
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{client_.fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) {
                continue;
            }
            size_t want = n - got.size() < sizeof piece ? n - got.size() : sizeof piece;
            ssize_t r = read(client_.fd, piece, want);
            if (r <= 0) {
                break;
            }
            got.insert(got.end(), piece, piece + r);
        }
        return got;
    }

    ptpip_client::Fd client_;
    ptpip_client::Fd server_;
    std::thread relay_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool returned_ = false;
};

}  // namespace relay_test
