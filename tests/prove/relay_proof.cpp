// A bounded proof of the relay loop and the retrying I/O (src/relay.cpp, src/retry_io.cpp, as
// they are), by CBMC: every sequence of outcomes of select, read and write that the kernel may
// give, up to the bounds below, with a stop requested at any point or never.
//
// What is assumed of the kernel and the C library, and nothing more:
// - select on the input (descriptor 0, a timeout) returns ready (1), times out (0), or fails
//   with EINTR or another error; select on the output (descriptor 1, no timeout), after a
//   write that would block, returns ready or fails with EINTR or another error, and never
//   times out. It may overwrite the sets and the timeout, as Linux does.
// - read returns 1 to count bytes of the input, 0 only at its end, or fails with EINTR, EAGAIN
//   or another error. The input is a free byte string that arrives in at most CHUNKS reads of
//   free sizes; its end comes at the next read after them at the latest.
// - write takes 0 to count bytes from the front of what it is offered, or fails with EINTR,
//   EAGAIN or another error.
// - errno is set by a failed call and may hold anything after a successful one.
// - The stop (the signal's arrival, when the handler stores 1 into the flag) comes once or
//   never, at any point: before the loop starts; as a call begins, after the loop's code before
//   it ran, so that a wait then begins after the stop without the loop having seen it; during
//   a wait, which it interrupts (EINTR); as a call returns, before the loop looks at what it
//   returned (after a wait that timed out, between a read and its write). Nothing clears it.
//
// Two proofs, each with bounds that keep every path finite (CBMC's unwinding assertions prove
// that no loop runs past the bounds the Makefile gives); once a kind of outcome is spent, calls
// return the others. Both: CHUNKS (2) reads with data, each of 1 to 256 bytes, so a full buffer
// and a second chunk that must follow the first in order, through the same buffer; one call,
// any one, interrupted (EINTR).
// - The copy (PROVE_COPY): no stop; one write that takes part of what it is offered, of any
//   length, and one that would block (EAGAIN): a chunk goes out in up to three writes.
// - The drain (PROVE_DRAIN): a stop at any point or never; one read that would block, one wait
//   that times out before the stop, and the waits after it unbounded: the loop must end them
//   itself; writes take all they are offered, or nothing, or fail, as the copy proves that
//   write_fully returns the whole chunk or a failure.
// `time make prove` says how long the two take.
//
// What is asserted, on every path:
// - the bytes written are the bytes read, in order, each once: each write offers bytes of the
//   chunk last read, right after those that went out, and no more than are left of it (the
//   bytes are followed by where they lie: only read stores into the buffer); nothing is
//   written after a write failed or took nothing;
// - the loop waits again only once a chunk went out whole, reads only after a wait said the
//   input is readable, and waits for the output after a write that would block;
// - the drain in the user's terms, counting the waits that began after the stop arrived and
//   timed out with no input between them: the loop returns by quiet only once two such waits
//   have passed, and at the latest once three have, the third only where the stop arrived as a
//   wait began, too late for the loop to see it: two to three quiet seconds after the signal;
// - it returns at the first of: the end of the input, a failed wait or read, a failed or
//   empty write, or the end of the drain; and makes no call after it;
// - every wait for input watches descriptor 0 alone, for a full second;
// - no buffer is read or written outside its bounds, and no arithmetic overflows (CBMC's own
//   checks, the flags in the Makefile).

#include <errno.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

// CBMC's C++ front end does not take an unnamed namespace ("unique namespace not supported
// yet"): spell it as the language defines it, a namespace of its own made visible by a
// using-directive, so that the program's file is compiled as it is.
// The program's functions are given C linkage, which changes nothing in them but their names in
// CBMC, where a C++ name lists its parameters' types: a loop's bound (the Makefile's
// --unwindset) cannot name a function whose name holds a comma.
extern "C" {
#define namespace namespace logrelay_unnamed {} using namespace logrelay_unnamed; \
                  namespace logrelay_unnamed
#include "retry_io.cpp"
#undef namespace
#include "relay.cpp"
}

extern "C" {
__thread int errno;
int nondet_int();
long nondet_long();
unsigned long nondet_ulong();
bool nondet_bool();
}

// The bounds above, of the two proofs.
#if defined(PROVE_DRAIN)
constexpr bool STOPS = true;
constexpr int PARTIAL_WRITES = 0;
constexpr int BLOCKED_READS = 1;
constexpr int BLOCKED_WRITES = 0;
constexpr int EARLY_TIMEOUTS = 1;
#else
constexpr bool STOPS = false;
constexpr int PARTIAL_WRITES = 1;
constexpr int BLOCKED_READS = 0;
constexpr int BLOCKED_WRITES = 1;
constexpr int EARLY_TIMEOUTS = 0;
#endif
constexpr int CHUNKS = 2;
constexpr int INTERRUPTIONS = 1;

// The bytes read so far, and those written; where the last chunk was read to, and how many
// bytes of the input came before it.
size_t bytes_read = 0;
size_t bytes_written = 0;
const char *chunk = nullptr;
size_t chunk_start = 0;

int chunks = 0;
int partial_writes = 0;
int interruptions = 0;
int blocked_reads = 0;
int blocked_writes = 0;
int early_timeouts = 0;

// What the last call was and how it ended, which says what the next one may be.
enum Last {
    NOTHING,
    WAIT_INTERRUPTED,      // select on the input: EINTR
    WAIT_TIMED_OUT,        // select on the input: timed out
    INPUT_READY,           // select on the input: ready
    READ_INTERRUPTED,      // read: EINTR
    READ_BLOCKED,          // read: EAGAIN
    READ_DATA,             // read: a chunk
    WRITE_INTERRUPTED,     // write: EINTR
    WRITE_BLOCKED,         // write: EAGAIN
    WRITE_PARTIAL,         // write: took part
    WRITE_WHOLE,           // write: took all it was offered
    OUTPUT_INTERRUPTED,    // select on the output: EINTR
    OUTPUT_READY,          // select on the output: ready
};
Last last = NOTHING;

// The outcome after which the loop must return, once it came: which one, or none yet.
enum End { NOT_YET, WAIT_FAILED, END_OF_INPUT, READ_FAILED, WRITE_FAILED, DRAINED };
End ending = NOT_YET;

// The drain as promised: waits that began after the stop and timed out, with no input between
// them; and whether one of them began as the stop arrived, when the loop could not see it.
int quiet_waits = 0;
bool unseen_wait = false;
int stop_seen = 0;

// Spends one of a bounded kind of outcome, if the path chooses to and any is left.
bool spend(int &used, int most)
{
    if (used >= most || !nondet_bool())
        return false;
    used++;
    return true;
}

// The signal arrives, here or never: the handler's one store.
bool stop_arrives()
{
    if (!STOPS || stop_seen != 0 || !nondet_bool())
        return false;
    stop_requested = stop_seen = 1;
    return true;
}

// Every call: nothing after the end, and the flag as the handler left it. The stop may arrive
// as the call begins; it returns whether it did.
bool on_call()
{
    __CPROVER_assert(ending == NOT_YET, "no call after the loop had to return");
    __CPROVER_assert(stop_requested == stop_seen, "the stop flag is never cleared");
    return stop_arrives();
}

// A call returns: the stop may arrive before the loop looks at what it returned.
ssize_t on_return(Last what, ssize_t result)
{
    last = what;
    stop_arrives();
    return result;
}

ssize_t fail(Last what, int error)
{
    errno = error;
    return on_return(what, -1);
}

ssize_t succeed(Last what, ssize_t result)
{
    errno = nondet_int();
    return on_return(what, result);
}

// count bytes from buf lie within the object that buf points into.
bool fits(const void *buf, size_t count)
{
    return __CPROVER_POINTER_OFFSET(buf) >= 0 &&
           static_cast<size_t>(__CPROVER_POINTER_OFFSET(buf)) + count <= __CPROVER_OBJECT_SIZE(buf);
}

int other_error()
{
    int error = nondet_int();
    __CPROVER_assume(error != EINTR && error != EAGAIN && error != EWOULDBLOCK);
    return error;
}

int wait_for_input(fd_set *readfds, fd_set *writefds, timeval *timeout, bool unseen)
{
    __CPROVER_assert(bytes_written == bytes_read, "waits again only once a chunk went out whole");
    __CPROVER_assert(readfds != nullptr && FD_ISSET(0, readfds) && writefds == nullptr,
                     "waits for input on descriptor 0");
    __CPROVER_assert(timeout != nullptr && timeout->tv_sec == 1 && timeout->tv_usec == 0,
                     "every wait for input lasts a full second");
    // Linux leaves the time that was left in the timeout, and in the set what was ready.
    timeout->tv_usec = nondet_long();
    __CPROVER_assume(timeout->tv_usec >= 0 && timeout->tv_usec < 1000000);
    timeout->tv_sec = 0;
    bool after_stop = stop_seen != 0;
    // The stop arrives while the wait sleeps: it ends the wait.
    if (stop_arrives() || spend(interruptions, INTERRUPTIONS))
        return static_cast<int>(fail(WAIT_INTERRUPTED, EINTR));
    if (nondet_bool()) {
        ending = WAIT_FAILED;
        return static_cast<int>(fail(NOTHING, other_error()));
    }
    // A wait that times out before a stop is bounded; after one, the drain's are not.
    if (nondet_bool() && (after_stop || spend(early_timeouts, EARLY_TIMEOUTS))) {
        timeout->tv_usec = 0;
        FD_CLR(0, readfds);
        // A whole quiet second after the stop counts, whether or not the loop saw the stop
        // before it; one that ended before the stop never does, wherever the stop lands after.
        if (after_stop) {
            unseen_wait = unseen_wait || unseen;
            if (++quiet_waits == IDLE_LIMIT + (unseen_wait ? 1 : 0))
                ending = DRAINED;
        }
        ssize_t result = on_return(WAIT_TIMED_OUT, 0);
        errno = nondet_int();
        return static_cast<int>(result);
    }
    return static_cast<int>(succeed(INPUT_READY, 1));
}

int wait_for_output(fd_set *readfds, fd_set *writefds, timeval *timeout)
{
    __CPROVER_assert(last == WRITE_BLOCKED || last == OUTPUT_INTERRUPTED,
                     "waits for the output only after a write that would block");
    __CPROVER_assert(readfds == nullptr && writefds != nullptr && FD_ISSET(1, writefds) &&
                         timeout == nullptr,
                     "waits for descriptor 1 to take data, for as long as it takes");
    if (stop_arrives() || spend(interruptions, INTERRUPTIONS))
        return static_cast<int>(fail(OUTPUT_INTERRUPTED, EINTR));
    if (nondet_bool()) {
        ending = WRITE_FAILED;
        return static_cast<int>(fail(NOTHING, other_error()));
    }
    return static_cast<int>(succeed(OUTPUT_READY, 1));
}

extern "C" int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                      timeval *timeout)
{
    bool unseen = on_call();
    __CPROVER_assert(exceptfds == nullptr, "watches no exceptional conditions");
    if (nfds == 1)
        return wait_for_input(readfds, writefds, timeout, unseen);
    __CPROVER_assert(nfds == 2, "select watches descriptor 0 or descriptor 1 alone");
    return wait_for_output(readfds, writefds, timeout);
}

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    on_call();
    __CPROVER_assert(fd == 0, "reads descriptor 0 only");
    __CPROVER_assert(last == INPUT_READY || last == READ_INTERRUPTED,
                     "reads only after a wait said the input is readable");
    __CPROVER_assert(count > 0 && fits(buf, count),
                     "a read is offered only room that its buffer has");
    if (spend(interruptions, INTERRUPTIONS))
        return fail(READ_INTERRUPTED, EINTR);
    if (spend(blocked_reads, BLOCKED_READS))
        return fail(READ_BLOCKED, EAGAIN);
    if (nondet_bool()) {
        ending = READ_FAILED;
        return fail(NOTHING, other_error());
    }
    if (chunks == CHUNKS || nondet_bool()) {
        ending = END_OF_INPUT;
        return succeed(NOTHING, 0);
    }
    size_t n = nondet_ulong();
    __CPROVER_assume(n >= 1 && n <= count && n <= RELAY_BUFFER_SIZE);
    chunk = static_cast<const char *>(buf);
    chunk_start = bytes_read;
    chunks++;
    bytes_read += n;
    quiet_waits = 0;
    unseen_wait = false;
    return succeed(READ_DATA, static_cast<ssize_t>(n));
}

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    on_call();
    __CPROVER_assert(fd == 1, "writes descriptor 1 only");
    __CPROVER_assert(last == READ_DATA || last == WRITE_PARTIAL || last == WRITE_INTERRUPTED ||
                         last == OUTPUT_READY,
                     "writes a chunk once read, and again only after a write that took part of "
                     "it, was interrupted, or waited for the output");
    __CPROVER_assert(count > 0 && count <= bytes_read - bytes_written,
                     "a write offers only bytes read and not yet written");
    __CPROVER_assert(fits(buf, count),
                     "a write is offered only bytes that its buffer has");
    // Which bytes go out is known by where they are: those of the last chunk right after the
    // ones that went out. Only read stores into the buffer.
    __CPROVER_assert(static_cast<const char *>(buf) == chunk + (bytes_written - chunk_start),
                     "the bytes written are the bytes read, in order, each once");
    if (spend(interruptions, INTERRUPTIONS))
        return fail(WRITE_INTERRUPTED, EINTR);
    if (spend(blocked_writes, BLOCKED_WRITES))
        return fail(WRITE_BLOCKED, EAGAIN);
    if (nondet_bool()) {
        ending = WRITE_FAILED;
        return fail(NOTHING, other_error());
    }
    size_t n = nondet_ulong();
    __CPROVER_assume(n <= count);
    if (n < count && n > 0 && !spend(partial_writes, PARTIAL_WRITES))
        n = count;
    if (n == 0)
        ending = WRITE_FAILED;
    bytes_written += n;
    return succeed(n == count ? WRITE_WHOLE : WRITE_PARTIAL, static_cast<ssize_t>(n));
}

int main()
{
    stop_requested = stop_seen = STOPS && nondet_bool() ? 1 : 0;

    relay_loop();

    __CPROVER_assert(last != WAIT_TIMED_OUT || quiet_waits >= IDLE_LIMIT,
                     "after a stop, returns by quiet only once two whole waits that began after "
                     "it timed out with no input between them");
    __CPROVER_assert(ending != NOT_YET,
                     "returns only at the end of input, a failed wait, read or write, or the "
                     "end of the drain");
    __CPROVER_assert(ending == WRITE_FAILED || bytes_written == bytes_read,
                     "every byte read went out, unless a write failed");
    return 0;
}
