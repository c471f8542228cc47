/*
 * Checks a flag shared by the whole process through its getter and setter, first across threads
 * and then with the mutex behind them refusing the lock. Both tests work on the same global flag
 * and put it back to 0 at the end, which the opening check of the first test relies on.
 */
#include "core/client_flag.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ClientFlagTest, StartsClearAndIsSeenAcrossThreads) {
    EXPECT_EQ(core::get_client_active(), 0);
    std::thread([] { core::set_client_active(1); }).join();
    EXPECT_EQ(core::get_client_active(), 1);
    int seen = -1;
    std::thread([&] { seen = core::get_client_active(); }).join();
    EXPECT_EQ(seen, 1);
    core::set_client_active(0);
    std::thread([&] { seen = core::get_client_active(); }).join();
    EXPECT_EQ(seen, 0);
}

// An error-checking mutex already held by this thread makes the lock call
// fail (EDEADLK), which is the one way to see the accessors' failure paths.
TEST(ClientFlagTest, FailedLockReadsAsNoClientAndLeavesTheFlag) {
    pthread_mutex_t saved = core::client_active_lock;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&core::client_active_lock, &attributes);
    pthread_mutexattr_destroy(&attributes);

    core::client_active = 1;
    ASSERT_EQ(pthread_mutex_lock(&core::client_active_lock), 0);
    EXPECT_EQ(core::get_client_active(), 0);
    // Had the failed read above unlocked the mutex, this write would get through and the flag
    // would be 0.
    core::set_client_active(0);
    EXPECT_EQ(core::client_active, 1);
    core::set_client_active(1);
    pthread_mutex_unlock(&core::client_active_lock);
    core::set_client_active(0);
    EXPECT_EQ(core::client_active, 0);

    pthread_mutex_destroy(&core::client_active_lock);
    core::client_active_lock = saved;
}

}  // namespace
