#pragma once

#include <signal.h>

constexpr int RELAY_BUFFER_SIZE = 256;
constexpr int IDLE_WAIT_SECONDS = 1;
constexpr int IDLE_LIMIT = 2;

// Set to 1 by the stop-signal handler, never cleared.
extern volatile sig_atomic_t stop_requested;

// Copies descriptor 0 to descriptor 1 until the input ends, an I/O call fails, or a stop was
// requested and IDLE_LIMIT waits that began after it then passed in a row without input.
void relay_loop();
