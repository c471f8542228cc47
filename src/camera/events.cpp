#include "camera/events.h"

#include <sys/time.h>

#include <cstring>

#include "core/codec.h"
#include "core/stream.h"

namespace camera {

namespace {

// How long one round of the wait for cancelled transfers may block, and how
// many rounds at most: libusb gives a cancelled transfer back at once.
constexpr int cancel_wait_ms = 100;
constexpr int cancel_wait_rounds = 50;
constexpr int header_size = 12;

void LIBUSB_CALL event_done(libusb_transfer* transfer);

bool submit(EventReader* r, int k) {
    libusb_fill_interrupt_transfer(r->transfers[k], r->link->handle, r->link->interrupt_in_endpoint,
                                   r->buffers[k], r->packet_size, event_done, r, 0);
    r->in_flight[k] = libusb_submit_transfer(r->transfers[k]) == 0;
    return r->in_flight[k];
}

int index_of(const EventReader* r, const libusb_transfer* transfer) {
    for (int k = 0; k < event_transfers; ++k) {
        if (r->transfers[k] == transfer) {
            return k;
        }
    }
    return -1;
}

void LIBUSB_CALL event_done(libusb_transfer* transfer) {
    EventReader* r = static_cast<EventReader*>(transfer->user_data);
    const int k = index_of(r, transfer);
    if (k < 0) {
        return;
    }
    r->in_flight[k] = false;
    ++r->completions;
    switch (transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED: {
            CameraEvent event{};
            if (assemble_event(r, transfer->buffer, transfer->actual_length, &event) && r->taking) {
                r->sink(r->context, event);
            }
            if (!r->stopping && !r->stalled && !r->given_up) {
                submit(r, k);
            }
            return;
        }
        case LIBUSB_TRANSFER_STALL:
            r->stalled = true;  // cleared by service_events(), outside this callback
            return;
        case LIBUSB_TRANSFER_CANCELLED:
            return;
        default:
            // An error, or the camera gone: no more events this session.
            r->given_up = true;
            return;
    }
}

int pending(const EventReader* r) {
    int n = 0;
    for (int k = 0; k < event_transfers; ++k) {
        n += r->in_flight[k] ? 1 : 0;
    }
    return n;
}

void release(EventReader* r) {
    for (int k = 0; k < event_transfers; ++k) {
        libusb_free_transfer(r->transfers[k]);
        r->transfers[k] = nullptr;
    }
}

}  // namespace

bool assemble_event(EventReader* r, const uint8_t* packet, int length, CameraEvent* event) {
    if (length < 0) {
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(length);
    // A short packet ends a container, as on any pipe.
    const bool short_packet = length < r->packet_size;
    if (r->assembled == 0) {
        if (n < 4) {
            return false;  // a zero-length packet between containers, or a runt
        }
        int cursor = 0;
        r->expected = core::get_u32(packet, &cursor);
        if (r->expected < static_cast<uint32_t>(header_size) || r->expected > event_length_limit) {
            return false;  // no event: the next packet starts afresh
        }
    }
    if (r->assembled < static_cast<uint32_t>(event_kept_size)) {
        const uint32_t room = event_kept_size - r->assembled;
        memcpy(r->kept + r->assembled, packet, n < room ? n : room);
    }
    r->assembled += n;
    if (r->assembled < r->expected && !short_packet) {
        return false;  // more packets to come
    }
    // The container's own bytes: its length, or what came before a short
    // packet ended it.
    const uint32_t held = r->assembled < r->expected ? r->assembled : r->expected;
    r->assembled = 0;
    if (held < static_cast<uint32_t>(header_size)) {
        return false;
    }
    int cursor = 4;
    const int type = core::get_u16(r->kept, &cursor);
    if (type != container_event) {
        return false;
    }
    event->code = static_cast<uint16_t>(core::get_u16(r->kept, &cursor));
    event->transaction_id = core::get_u32(r->kept, &cursor);
    const uint32_t count = (held - header_size) / 4;
    event->parameter_count =
        count < static_cast<uint32_t>(event_parameter_limit) ? static_cast<int>(count)
                                                              : event_parameter_limit;
    for (int i = 0; i < event->parameter_count; ++i) {
        event->parameters[i] = core::get_u32(r->kept, &cursor);
    }
    return true;
}

int start_events(EventReader* r, const CameraLink& link, EventSink sink, void* context) {
    memset(r, 0, sizeof *r);
    r->link = &link;
    r->sink = sink;
    r->context = context;
    if (link.interrupt_in_endpoint == 0 || link.interrupt_packet_size == 0) {
        return 0;
    }
    // A wMaxPacketSize above the largest a USB 2.0 interrupt endpoint may
    // have is taken as that largest.
    const int packet = link.interrupt_packet_size < event_packet_limit
                           ? link.interrupt_packet_size
                           : event_packet_limit;
    r->packet_size = (event_kept_size + packet - 1) / packet * packet;
    for (int k = 0; k < event_transfers; ++k) {
        r->transfers[k] = libusb_alloc_transfer(0);
        if (r->transfers[k] == nullptr) {
            release(r);
            return 0;
        }
    }
    int submitted = 0;
    for (int k = 0; k < event_transfers; ++k) {
        submitted += submit(r, k) ? 1 : 0;
    }
    if (submitted == 0) {
        release(r);
        return 0;
    }
    return 1;
}

void drain_events(EventReader* r) {
    const int64_t end_ms = core::monotonic_ms() + drain_limit_ms;
    while (core::monotonic_ms() < end_ms) {
        const uint32_t before = r->completions;
        timeval tv{0, drain_quiet_ms * 1000};
        libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
        service_events(r);
        if (r->completions == before) {
            return;  // quiet for drain_quiet_ms
        }
    }
}

void take_events(EventReader* r) { r->taking = true; }

void service_events(EventReader* r) {
    if (!r->stalled || r->stopping || pending(r) > 0) {
        return;  // the halt is cleared only once nothing is pending on it
    }
    r->stalled = false;
    if (r->halt_cleared || libusb_clear_halt(r->link->handle, r->link->interrupt_in_endpoint) != 0) {
        r->given_up = true;
        return;
    }
    r->halt_cleared = true;
    r->assembled = 0;
    for (int k = 0; k < event_transfers; ++k) {
        submit(r, k);
    }
}

void stop_events(EventReader* r) {
    r->stopping = true;
    for (int k = 0; k < event_transfers; ++k) {
        if (r->in_flight[k]) {
            libusb_cancel_transfer(r->transfers[k]);
        }
    }
    for (int round = 0; round < cancel_wait_rounds && pending(r) > 0; ++round) {
        timeval tv{0, cancel_wait_ms * 1000};
        libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
    }
    // Freeing a transfer libusb still holds would be worse than keeping it.
    if (pending(r) == 0) {
        release(r);
    }
}

}  // namespace camera
