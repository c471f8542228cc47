// What a usbfs node does with the URBs of one open descriptor, for the
// camera's two attachments behind a kernel interface (umockdev, FUSE): the
// status a fault completes a URB with, and the order URBs complete in.
#pragma once

#include <cerrno>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "vcam.h"

namespace vcam {

// The status the kernel completes a URB with for a camera fault (a
// never-answered one does not complete; -EPROTO stands in should it).
inline int urb_status(Fault fault) {
    switch (fault) {
        case Fault::none:
            return 0;
        case Fault::io:
            return -EPROTO;
        case Fault::stall:
            return -EPIPE;
        case Fault::vanished:
            return -ENODEV;
        case Fault::timeout:
            break;
    }
    return -EPROTO;
}

// Moves to done what the camera can answer now: per endpoint the oldest
// pending IN URB first, as a pipe completes them in order. answer(urb) asks
// the camera for one URB and is true when it completed it; OUT URBs stay
// pending (they complete when submitted, elsewhere).
template <typename Urb, typename Answer>
void complete_in_order(std::deque<Urb>& pending, std::deque<Urb>& done, Answer answer) {
    std::vector<uint8_t> blocked;  // endpoints whose oldest URB must wait
    for (auto it = pending.begin(); it != pending.end();) {
        bool waits = !it->in;
        for (uint8_t endpoint : blocked) {
            waits = waits || endpoint == it->endpoint;
        }
        if (!waits && answer(*it)) {
            done.push_back(std::move(*it));
            it = pending.erase(it);
            continue;
        }
        blocked.push_back(it->endpoint);
        ++it;
    }
}

}  // namespace vcam
