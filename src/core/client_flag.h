// The one piece of state the two workers share: whether a PTP/IP client is
// being served. The PTP/IP server thread writes it, the discovery thread reads
// it. Nothing but the two accessors touches client_active.
#pragma once

#include <pthread.h>

namespace core {

extern int client_active;                   // 0 or 1; guarded by client_active_lock
extern pthread_mutex_t client_active_lock;  // statically initialised, never destroyed

// 0 as well when the lock cannot be taken.
int get_client_active();
// Leaves the flag unchanged when the lock cannot be taken.
void set_client_active(int value);

}  // namespace core
