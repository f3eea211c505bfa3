// signal_handler of the host stand-in, alone in its file because whether it carries unwind
// information is a build choice (KIV_STUB_KILL_UNWINDS, see CMakeLists.txt). With it, glibc's
// pthread_exit unwinds the killed thread's whole stack. Without it, the unwinder finds no entry
// for this frame, takes it for the end of the stack, and glibc ends the thread at once without
// unwinding the interrupted frames, which is what bionic's pthread_exit does on the device.
#include <pthread.h>

#pragma GCC visibility push(default)
#include "libkiv.h"
#pragma GCC visibility pop

extern "C" void signal_handler(int signo) {
    (void)signo;
    pthread_exit(nullptr);
}
