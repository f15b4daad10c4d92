// The yardstick: the least that a select/read/write relay of 256-byte chunks can cost, with no
// banners, no retries and no drain. Built exactly as logrelay is.
#include <sys/select.h>
#include <unistd.h>

int main()
{
    char buffer[256];
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(0, &readable);
        timeval timeout = {1, 0};
        int ready = select(1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0)
            return 1;
        if (ready == 0)
            continue;
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0)
            return 0;
        if (write(1, buffer, static_cast<size_t>(n)) != n)
            return 1;
    }
}
