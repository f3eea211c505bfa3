/* Services of the factory host's library libkiv.so: logging, the range check and thread control.
   C11 or C++: host libraries in either language implement or call them. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes one log line; printf-style from format. */
void kiv_log_print(int level, unsigned long line, const char *file, const char *step,
                   const char *format, ...) __attribute__((format(printf, 5, 6)));

/* True when min <= value <= max. */
bool inside_float(float value, float min, float max);

/* Ends a worker thread and returns once it has ended; -1 means "no thread". */
int kill_thread(long thread_id);

/* Installed by a killable thread as its SIGUSR1 handler. */
void signal_handler(int signo);

#ifdef __cplusplus
}
#endif
