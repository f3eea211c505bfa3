// Blocking the kill signal (SIGUSR1) around work on a killable thread that allocates or locks.
// The old mask lives in a plain struct and the two helpers are plain frames, so a pending kill
// is delivered only inside pthread_sigmask, where nothing on the stack needs cleaning up; an
// RAII guard would take the kill inside its noexcept destructor.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace kiv_kill {

struct SavedMask {
    sigset_t old;
};

__attribute__((noinline)) inline void block_kill(SavedMask *saved) {
    sigset_t kill_set;
    sigemptyset(&kill_set);
    sigaddset(&kill_set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &kill_set, &saved->old);
}

__attribute__((noinline)) inline void restore_mask(const SavedMask *saved) {
    pthread_sigmask(SIG_SETMASK, &saved->old, nullptr);
}

}  // namespace kiv_kill
