/*
 * Turns camera events into packets and holds them in a byte queue until the socket takes them.
 * queue_event replaces the camera's transaction ID with the client's, looked up in the ring that
 * remember_command fills, and appends the packet. flush_events sends from the front, and consume
 * moves the remainder down. packet_lengths describes the same bytes as queue, so both must change
 * together. open_event_channel has to run first.
 */
#include "relay/event_channel.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/codec.h"

namespace relay {

int build_event_packet(uint8_t* out, const camera::CameraEvent& event, uint32_t transaction_id) {
    // Two parameters give 14 + 4 * 2 = 22 bytes. The count must not exceed
    // camera::event_parameter_limit, which sizes the caller's buffer.
    const int length = event_packet_fixed_size + 4 * event.parameter_count;
    int cursor = 0;
    core::put_u32(out, &cursor, static_cast<uint32_t>(length));
    core::put_u32(out, &cursor, packet_event);
    core::put_u16(out, &cursor, event.code);
    core::put_u32(out, &cursor, transaction_id);
    for (int i = 0; i < event.parameter_count; ++i) {
        core::put_u32(out, &cursor, event.parameters[i]);
    }
    return length;
}

void open_event_channel(EventChannel* c, int fd) {
    memset(c, 0, sizeof *c);
    c->fd = fd;
}

void remember_command(EventChannel* c, uint32_t camera_id, uint32_t client_id) {
    c->ids[c->ids_next] = {camera_id, client_id};
    c->ids_next = (c->ids_next + 1) % event_id_memory;
    if (c->ids_kept < event_id_memory) {
        ++c->ids_kept;
    }
}

namespace {

// The client's ID for a camera transaction ID, the newest command first (a
// session's OpenSession starts the camera's count again).
uint32_t client_id_of(const EventChannel& c, uint32_t camera_id) {
    constexpr uint32_t no_transaction = 0;
    constexpr uint32_t all_transactions = 0xFFFFFFFF;
    if (camera_id == no_transaction || camera_id == all_transactions) {
        return camera_id;
    }
    for (int k = 1; k <= c.ids_kept; ++k) {
        // Adding event_id_memory keeps the index from going negative: with ids_next 1 and k 2, (1
        // - 2 + 8) % 8 is slot 7.
        const EventChannel::Pair& pair = c.ids[(c.ids_next - k + event_id_memory) % event_id_memory];
        if (pair.camera == camera_id) {
            return pair.client;
        }
    }
    return camera_id;
}

void consume(EventChannel* c, int n) {
    memmove(c->queue, c->queue + n, static_cast<size_t>(c->queued_bytes - n));
    c->queued_bytes -= n;
    c->front_written += n;
    // One send can finish several packets or stop inside one. With lengths 14 and 22, 16 bytes
    // written remove the first and leave front_written at 2.
    while (c->packets > 0 && c->front_written >= c->packet_lengths[0]) {
        c->front_written -= c->packet_lengths[0];
        memmove(c->packet_lengths, c->packet_lengths + 1,
                static_cast<size_t>(c->packets - 1) * sizeof c->packet_lengths[0]);
        --c->packets;
    }
}

}  // namespace

void queue_event(EventChannel* c, const camera::CameraEvent& event) {
    if (c->fd < 0) {
        return;
    }
    uint8_t packet[event_packet_limit];
    const int length = build_event_packet(packet, event, client_id_of(*c, event.transaction_id));
    // Checked before copying, so a packet is queued whole or not at all and the stream keeps its
    // packet boundaries.
    if (c->packets == event_queue_limit || c->queued_bytes + length > event_queue_bytes) {
        ++c->dropped;
        return;
    }
    memcpy(c->queue + c->queued_bytes, packet, static_cast<size_t>(length));
    c->queued_bytes += length;
    c->packet_lengths[c->packets++] = length;
}

void flush_events(EventChannel* c) {
    while (c->fd >= 0 && c->queued_bytes > 0) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end the
        // process.
        const ssize_t sent = send(c->fd, c->queue, static_cast<size_t>(c->queued_bytes),
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            consume(c, static_cast<int>(sent));
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;  // the client reads later, or never: the queue's bounds hold
        }
        // The descriptor is only forgotten here, not closed.
        c->fd = -1;
        c->queued_bytes = 0;
        c->packets = 0;
        c->front_written = 0;
    }
}

bool events_waiting(const EventChannel& c) { return c.fd >= 0 && c.queued_bytes > 0; }

void event_sink(void* channel, const camera::CameraEvent& event) {
    queue_event(static_cast<EventChannel*>(channel), event);
}

}  // namespace relay
