/*
 * Keeps one process-wide integer that threads read and write under a shared mutex.
 */
#include "core/client_flag.h"

namespace core {

int client_active = 0;
pthread_mutex_t client_active_lock = PTHREAD_MUTEX_INITIALIZER;

int get_client_active() {
    if (pthread_mutex_lock(&client_active_lock) != 0) {
        // A failed lock reads as 0, just like a cleared flag.
        return 0;
    }
    int value = client_active;
    pthread_mutex_unlock(&client_active_lock);
    return value;
}

void set_client_active(int value) {
    if (pthread_mutex_lock(&client_active_lock) != 0) {
        // The new value is dropped and the caller is not told.
        return;
    }
    client_active = value;
    pthread_mutex_unlock(&client_active_lock);
}

}  // namespace core
