#include "relay.h"
#include "retry_io.h"

#include <signal.h>
#include <stdlib.h>

namespace {

constexpr char START_BANNER[] = "starting init logger\n";
// Starts with its own newline so that the finish line stands alone even after a partial line.
constexpr char FINISH_BANNER[] = "\ninit logger finished\n";

void on_stop_signal(int /*signo*/)
{
    stop_requested = 1;
}

} // namespace

int main()
{
    // SA_RESTART keeps a copy in progress undisturbed by the signal; select() still returns
    // EINTR, which the relay loop expects.
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Each banner goes out in one write on descriptor 1 itself, so it cannot be reordered with
    // the relayed bytes and nothing is left to flush at exit. Failures pass silently.
    write_fully(1, START_BANNER, sizeof START_BANNER - 1);
    relay_loop();
    write_fully(1, FINISH_BANNER, sizeof FINISH_BANNER - 1);
    // exit rather than return, which ends the same way: a main that never returns carries no
    // stack-protector check, up to 48 bytes on some targets.
    exit(0);
}
