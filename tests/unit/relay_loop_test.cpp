// The relay loop, run in a forked child whose descriptors 0 and 1 are set up per case, so that
// each case sees exactly the kernel objects it describes.

#include "relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CLOSED = -1;

struct Outcome {
    int status;
    double seconds;
};

// Runs relay_loop with `input` as descriptor 0 and `output` as descriptor 1 (CLOSED leaves it
// closed), and waits at most `limit` seconds for it to return.
Outcome run_relay(int input, int output, bool stop_first, double limit)
{
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_IGN);
        int fds[2] = {input, output};
        for (int target = 0; target < 2; target++) {
            if (fds[target] == CLOSED)
                close(target);
            else
                dup2(fds[target], target);
        }
        if (stop_first)
            stop_requested = 1;
        relay_loop();
        _exit(0);
    }
    int status = -1;
    double seconds = 0;
    for (;;) {
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (seconds > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "relay_loop did not return within " << limit << " s";
            break;
        }
        usleep(2000);
    }
    return {status, seconds};
}

struct Channel {
    int ends[2] = {-1, -1};
    explicit Channel(bool packets)
    {
        if (packets)
            socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends);
        else
            pipe(ends);
    }
    ~Channel()
    {
        for (int fd : ends)
            if (fd >= 0)
                close(fd);
    }
};

std::string bytes(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>(i * 7);
    return s;
}

// One packet per write on the output shows how the input was cut into chunks.
std::vector<std::string> packets(int fd)
{
    std::vector<std::string> got;
    char buf[1024];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.emplace_back(buf, static_cast<size_t>(n));
    return got;
}

TEST(RelayLoop, CopiesWaitingInputInChunksOfTheBufferSizeAndReturnsAtItsEnd)
{
    Channel in(false), out(true);
    const std::string data = bytes(600);
    ASSERT_EQ(write(in.ends[1], data.data(), data.size()), 600);
    close(in.ends[1]);
    in.ends[1] = -1;

    Outcome run = run_relay(in.ends[0], out.ends[1], false, 5);

    EXPECT_EQ(run.status, 0);
    std::vector<std::string> got = packets(out.ends[0]);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), size_t{RELAY_BUFFER_SIZE});
    EXPECT_EQ(got[1].size(), size_t{RELAY_BUFFER_SIZE});
    EXPECT_EQ(got[2].size(), 88u);
    EXPECT_EQ(got[0] + got[1] + got[2], data);
}

TEST(RelayLoop, AStopRequestStillCopiesWhatIsWaitingThenDrainsForTwoIdleWaits)
{
    Channel in(false), out(false);
    const std::string data = bytes(600);
    ASSERT_EQ(write(in.ends[1], data.data(), data.size()), 600);

    // The writer stays open: only the stop path can end the loop.
    Outcome run = run_relay(in.ends[0], out.ends[1], true, 10);

    EXPECT_EQ(run.status, 0);
    EXPECT_GE(run.seconds, 1.9);
    EXPECT_LT(run.seconds, 6.0);
    std::string got(1024, '\0');
    ASSERT_EQ(read(out.ends[0], got.data(), got.size()), 600);
    got.resize(600);
    EXPECT_EQ(got, data);
}

// Without a stop request, only the end of the input or a failure can make the loop return.
struct FailureCase {
    const char *name;
    void (*prepare)(int &input, int &output, Channel &in, Channel &out);
};

const FailureCase failure_cases[] = {
    {"input_not_open",
     [](int &input, int &output, Channel &, Channel &out) {
         input = CLOSED;
         output = out.ends[1];
     }},
    {"input_a_directory",
     [](int &input, int &output, Channel &, Channel &out) {
         input = open("/", O_RDONLY | O_DIRECTORY);
         output = out.ends[1];
     }},
    {"output_not_open",
     [](int &input, int &output, Channel &in, Channel &) {
         ASSERT_EQ(write(in.ends[1], "x", 1), 1);
         input = in.ends[0];
         output = CLOSED;
     }},
    {"output_reader_gone",
     [](int &input, int &output, Channel &in, Channel &out) {
         ASSERT_EQ(write(in.ends[1], "x", 1), 1);
         close(out.ends[0]);
         out.ends[0] = -1;
         input = in.ends[0];
         output = out.ends[1];
     }},
    {"output_full",
     [](int &input, int &output, Channel &in, Channel &) {
         ASSERT_EQ(write(in.ends[1], "x", 1), 1);
         input = in.ends[0];
         output = open("/dev/full", O_WRONLY);
     }},
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class RelayLoopFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RelayLoopFailure, ReturnsAtOnce)
{
    Channel in(false), out(false);
    int input = CLOSED, output = CLOSED;
    GetParam().prepare(input, output, in, out);

    Outcome run = run_relay(input, output, false, 3);

    EXPECT_EQ(run.status, 0);
    EXPECT_LT(run.seconds, 3);
}

INSTANTIATE_TEST_SUITE_P(, RelayLoopFailure, testing::ValuesIn(failure_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
