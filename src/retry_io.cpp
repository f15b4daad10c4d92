#include "retry_io.h"

#include <errno.h>
#include <sys/select.h>
#include <unistd.h>

ssize_t read_retry(int fd, void *buf, size_t count)
{
    ssize_t n;
    do {
        n = read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t write_retry(int fd, const void *buf, size_t count)
{
    ssize_t n;
    do {
        n = write(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

namespace {

// An output descriptor inherited in non-blocking mode must not turn a full pipe into lost
// bytes: block here until it takes data again, as a blocking descriptor would have.
bool wait_writable(int fd)
{
    for (;;) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(fd, &writable);
        int ready = select(fd + 1, nullptr, &writable, nullptr, nullptr);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

size_t write_fully(int fd, const void *buf, size_t count)
{
    const char *pos = static_cast<const char *>(buf);
    size_t remaining = count;
    while (remaining != 0) {
        ssize_t n = write_retry(fd, pos, remaining);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd))
            continue;
        // A write that takes nothing would be offered the same bytes for ever: treat it as failed.
        if (n <= 0)
            break;
        pos += n;
        remaining -= static_cast<size_t>(n);
    }
    return count - remaining;
}
