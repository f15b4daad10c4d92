// The retrying I/O against real kernel conditions: signals that interrupt blocked calls, pipes
// too small for the buffer, non-blocking descriptors and readers that go away.

#include "retry_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::atomic<int> interruptions{0};

void count_interruption(int)
{
    interruptions++;
}

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    void close_read()
    {
        if (read_end >= 0)
            close(read_end);
        read_end = -1;
    }
    void close_write()
    {
        if (write_end >= 0)
            close(write_end);
        write_end = -1;
    }
};

void set_nonblocking(int fd)
{
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// Fills a pipe to its capacity, so that the next blocking write blocks.
void fill(const Pipe &p)
{
    int flags = fcntl(p.write_end, F_GETFL);
    fcntl(p.write_end, F_SETFL, flags | O_NONBLOCK);
    char junk[4096] = {};
    while (write(p.write_end, junk, sizeof junk) > 0) {
    }
    fcntl(p.write_end, F_SETFL, flags);
}

std::vector<char> pattern(size_t size)
{
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

// Reads everything until end of input, slowly enough that the writer keeps finding the pipe full.
std::vector<char> drain_slowly(int fd, size_t chunk)
{
    std::vector<char> got;
    std::vector<char> buf(chunk);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        std::this_thread::sleep_for(50us);
    }
    return got;
}

// Sends SIGUSR1, whose handler has no SA_RESTART, to one thread every `period` until stopped,
// so that whatever that thread blocks in fails with EINTR.
class Interrupter {
  public:
    explicit Interrupter(std::chrono::microseconds period) : target_(pthread_self())
    {
        struct sigaction action = {};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous_);
        interruptions = 0;
        thread_ = std::thread([this, period] {
            while (!stop_) {
                std::this_thread::sleep_for(period);
                pthread_kill(target_, SIGUSR1);
            }
        });
    }
    ~Interrupter()
    {
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR1, &previous_, nullptr);
    }

  private:
    pthread_t target_;
    struct sigaction previous_ = {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class IgnoreSigpipe {
  public:
    IgnoreSigpipe() { previous_ = signal(SIGPIPE, SIG_IGN); }
    ~IgnoreSigpipe() { signal(SIGPIPE, previous_); }

  private:
    sighandler_t previous_;
};

TEST(ReadRetry, RepeatsReadsInterruptedBySignals)
{
    Pipe p;
    Interrupter interrupter(20ms);
    char buf[16];

    // The bare call shows that the signals really interrupt a blocked read.
    ASSERT_EQ(read(p.read_end, buf, sizeof buf), -1);
    ASSERT_EQ(errno, EINTR);

    std::thread late_writer([&] {
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(write(p.write_end, "late", 4), 4);
    });
    int before = interruptions;
    ssize_t n = read_retry(p.read_end, buf, sizeof buf);
    late_writer.join();

    EXPECT_GT(interruptions - before, 1);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 4), "late");
}

TEST(WriteRetry, RepeatsWritesInterruptedBeforeAnyByteWentOut)
{
    Pipe p;
    fill(p);
    Interrupter interrupter(20ms);

    ASSERT_EQ(write(p.write_end, "x", 1), -1);
    ASSERT_EQ(errno, EINTR);

    std::thread reader([&] {
        std::this_thread::sleep_for(200ms);
        char junk[65536];
        ASSERT_GT(read(p.read_end, junk, sizeof junk), 0);
    });
    int before = interruptions;
    ssize_t n = write_retry(p.write_end, "x", 1);
    reader.join();

    EXPECT_GT(interruptions - before, 1);
    EXPECT_EQ(n, 1);
}

TEST(RetryIo, ZeroCount)
{
    // read passes a count of 0 through: nothing is consumed.
    Pipe p;
    ASSERT_EQ(write(p.write_end, "abc", 3), 3);
    char buf[4];
    EXPECT_EQ(read_retry(p.read_end, buf, 0), 0);
    EXPECT_EQ(read(p.read_end, buf, sizeof buf), 3);

    // write_fully makes no call at all: on a packet socket even an empty write would be a packet.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    EXPECT_EQ(write_fully(sv[0], "ignored", 0), 0u);
    ASSERT_EQ(write(sv[0], "next", 4), 4);
    EXPECT_EQ(recv(sv[1], buf, sizeof buf, 0), 4) << "an empty packet came first";
    close(sv[0]);
    close(sv[1]);
}

TEST(RetryIo, OtherFailuresAreReturnedWithTheirErrno)
{
    Pipe p;
    int closed = p.read_end;
    p.close_read();
    char buf[4];
    errno = 0;
    EXPECT_EQ(read_retry(closed, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(write_retry(closed, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(write_fully(closed, "x", 1), 0u);
}

// A buffer much larger than the pipe reaches the reader whole and in order, whether the writes
// come back short because a signal cut them off or because the descriptor is non-blocking.
struct LargeWriteCase {
    const char *name;
    bool nonblocking;
};

void PrintTo(const LargeWriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class WriteFullyLarge : public testing::TestWithParam<LargeWriteCase> {};

TEST_P(WriteFullyLarge, DeliversEveryByteInOrder)
{
    Pipe p;
    ASSERT_GT(fcntl(p.write_end, F_SETPIPE_SZ, 4096), 0);
    if (GetParam().nonblocking)
        set_nonblocking(p.write_end);
    const std::vector<char> data = pattern(1 << 20);

    std::vector<char> got;
    std::thread reader([&] { got = drain_slowly(p.read_end, 1000); });
    size_t written;
    {
        Interrupter interrupter(200us);
        written = write_fully(p.write_end, data.data(), data.size());
    }
    p.close_write();
    reader.join();

    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(got == data) << "received " << got.size() << " bytes, not the same";
}

INSTANTIATE_TEST_SUITE_P(, WriteFullyLarge,
                         testing::Values(LargeWriteCase{"blocking", false},
                                         LargeWriteCase{"nonblocking", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WriteFully, StopsAtAFailureAndCountsWhatWentOutBeforeIt)
{
    IgnoreSigpipe ignore;
    Pipe p;
    const std::vector<char> data = pattern(1 << 20);
    constexpr size_t taken = 10000;

    std::vector<char> got(taken);
    std::thread reader([&] {
        size_t have = 0;
        while (have < taken) {
            ssize_t n = read(p.read_end, got.data() + have, taken - have);
            ASSERT_GT(n, 0);
            have += static_cast<size_t>(n);
        }
        p.close_read(); // the blocked writer now gets what fitted, then EPIPE
    });
    size_t written = write_fully(p.write_end, data.data(), data.size());
    reader.join();

    EXPECT_GE(written, taken);
    EXPECT_LT(written, data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

} // namespace
