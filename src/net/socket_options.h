// Socket options of the two listeners. A refused option is not reported:
// each is a tuning or a time-out, and the socket still works without it.
#pragma once

namespace net {

// An integer option, e.g. SO_REUSEADDR or TCP_NODELAY.
void set_int_option(int fd, int level, int name, int value);
// SO_RCVTIMEO or SO_SNDTIMEO, in whole seconds.
void set_timeout(int fd, int option, int seconds);

}  // namespace net
