/*
 * Lets one server thread serve USB and sockets while it waits for the client's next request. Each
 * round first runs what is due, then polls the command socket, the event socket while events are
 * queued, and libusb's descriptors. A ready USB or event descriptor just ends the poll; the next
 * round's run_due() does the work. The idle limit is fixed on entry, so event traffic does not
 * prolong it.
 */
#include "relay/session_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <libusb.h>

#include <cstdint>

#include "core/stream.h"

namespace relay {

namespace {

// The poll's wait in milliseconds: until the deadline, sooner when libusb
// has a time-out due or has no descriptors of its own.
int poll_wait_ms(int64_t deadline_ms, bool usb_polled) {
    // A deadline 5000 ms off and a libusb time-out due in 0.25 s give 250; with no USB descriptors
    // polled, the tick cuts that to 10.
    int64_t wait = deadline_ms - core::monotonic_ms();
    timeval next{};
    if (libusb_get_next_timeout(nullptr, &next) == 1) {
        const int64_t due = int64_t{next.tv_sec} * 1000 + next.tv_usec / 1000;
        wait = due < wait ? due : wait;
    }
    if (!usb_polled && wait > usb_event_tick_ms) {
        wait = usb_event_tick_ms;
    }
    // A negative value would make poll wait for ever, so a passed deadline becomes 0.
    return wait < 0 ? 0 : static_cast<int>(wait);
}

}  // namespace

void run_due(SessionLoop* loop) {
    if (loop == nullptr) {
        return;
    }
    timeval none{0, 0};
    // Comes before the flush, so events queued by transfers completing here go out in the same
    // call.
    libusb_handle_events_timeout_completed(nullptr, &none, nullptr);
    if (loop->reader != nullptr) {
        camera::service_events(loop->reader);
    }
    if (loop->events != nullptr) {
        flush_events(loop->events);
    }
}

int receive_wait_ms(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) {
        return 0;
    }
    timeval timeout{};
    socklen_t length = sizeof timeout;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length) != 0 ||
        (timeout.tv_sec == 0 && timeout.tv_usec == 0)) {
        return -1;
    }
    const int64_t ms = int64_t{timeout.tv_sec} * 1000 + timeout.tv_usec / 1000;
    return ms < INT32_MAX ? static_cast<int>(ms) : INT32_MAX;
}

int wait_for_command(SessionLoop* loop) {
    // Without a bound, a day at a time: the loop goes round and waits again.
    constexpr int64_t unbounded_round_ms = 24 * 3600 * 1000;
    const bool bounded = loop->idle_limit_ms >= 0;
    int64_t deadline_ms =
        core::monotonic_ms() + (bounded ? loop->idle_limit_ms : unbounded_round_ms);
    for (;;) {
        run_due(loop);
        pollfd fds[2 + usb_pollfd_limit];
        int n = 0;
        fds[n++] = {loop->command_fd, POLLIN, 0};
        if (loop->events != nullptr && events_waiting(*loop->events)) {
            fds[n++] = {loop->events->fd, POLLOUT, 0};
        }
        const int usb_first = n;
        const libusb_pollfd** usb = libusb_get_pollfds(nullptr);
        for (int k = 0; usb != nullptr && usb[k] != nullptr && n < 2 + usb_pollfd_limit; ++k) {
            fds[n++] = {usb[k]->fd, usb[k]->events, 0};
        }
        libusb_free_pollfds(usb);
        const int wait_ms = poll_wait_ms(deadline_ms, n > usb_first);
        // Hang-ups and errors count as well as data. A failed poll falls through to the deadline
        // check.
        if (poll(fds, static_cast<nfds_t>(n), wait_ms) > 0 && fds[0].revents != 0) {
            return 1;
        }
        if (core::monotonic_ms() >= deadline_ms) {
            if (bounded) {
                return 0;
            }
            deadline_ms = core::monotonic_ms() + unbounded_round_ms;
        }
    }
}

}  // namespace relay
