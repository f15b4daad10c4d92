#include "relay.h"

#include "retry_io.h"

#include <errno.h>
#include <sys/select.h>

volatile sig_atomic_t stop_requested = 0;

void relay_loop()
{
    char buffer[RELAY_BUFFER_SIZE];
    int idle_count = 0;
    for (;;) {
        // select() overwrites the set and, on Linux, the timeout: build both afresh so that
        // every wait watches descriptor 0 for a full second.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(0, &readable);
        timeval timeout = {IDLE_WAIT_SECONDS, 0};
        // Read before the wait: a wait counts as quiet only if the stop came before it began.
        // A stop that lands as the wait times out, before a later look at the flag, would
        // otherwise count a second that passed before the signal.
        bool stopping = stop_requested != 0;
        int ready = select(1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            // A stop signal lands here; the time it cut short is not idle time, so wait again.
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready == 0) {
            // A full quiet second: only here, never mid-copy, does a stop request take effect.
            if (stopping && ++idle_count >= IDLE_LIMIT)
                return;
            continue;
        }

        ssize_t n = read_retry(0, buffer, sizeof buffer);
        // Non-blocking input that another reader emptied first: nothing was copied, wait again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) // the read failed, or the input is at its end
            return;
        size_t count = static_cast<size_t>(n);
        if (write_fully(1, buffer, count) != count)
            return;
        idle_count = 0;
    }
}
