// Starting one of kivhost's own helper threads (the output writer, the recorder): stop signals
// belong to the main thread's wait loop, so the new thread starts with them blocked.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace kivhost {

template <typename Body>
std::thread start_own_thread(Body &&body) {
    sigset_t block, old;
    sigemptyset(&block);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, signo);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread thread(std::forward<Body>(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

}  // namespace kivhost
