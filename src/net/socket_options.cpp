/*
 * Thin wrappers over setsockopt that ignore its result.
 */
#include "net/socket_options.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace net {

void set_int_option(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

void set_timeout(int fd, int option, int seconds) {
    timeval timeout{};
    // Zero seconds switches the time-out off, so calls may block indefinitely.
    timeout.tv_sec = seconds;
    timeout.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof timeout);
}

}  // namespace net
