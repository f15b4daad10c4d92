// Checks that a build's stack protector guards a frame: built exactly as logrelay is, it finds
// the canary above an array by flipping each byte there in a child of its own, prints it, and
// exits 0 only if overwriting the canary with zeros is caught as well. A canary that never
// changes, or one that is zero, is what the stack protector of a target gets wrong.
//
// Reaching past the array is the point here.
#pragma GCC diagnostic ignored "-Warray-bounds"

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int WINDOW = 64;                // the bytes above the array that are looked at
constexpr int CANARY = sizeof(void *);     // gcc's canary is a word
constexpr int CAUGHT = 127;               // how dietlibc's __stack_chk_fail exits

enum Action { LOOK, FLIP, ZERO };

unsigned char seen[WINDOW];

// An array in a frame of its own is what -fstack-protector-strong guards: the canary lies
// between it and the return address.
__attribute__((noinline)) void guarded_frame(Action action, int first, int last)
{
    volatile unsigned char array[16] = {};
    volatile unsigned char *above = array + sizeof array;
    for (int i = 0; i < WINDOW; i++) {
        if (action == LOOK)
            seen[i] = above[i];
        else if (action == FLIP && i == first)
            above[i] = static_cast<unsigned char>(~above[i]);
        else if (action == ZERO && i >= first && i <= last)
            above[i] = 0;
    }
}

// Runs the frame in a child, whose smash cannot harm this process, and tells how it ended.
int outcome(Action action, int first, int last)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Past the canary lie saved registers and the return address: a child that flipped
        // one of those may go anywhere, and must not be heard. The protector's complaint,
        // many times over, says nothing here either.
        for (int fd = 0; fd <= 2; fd++)
            close(fd);
        guarded_frame(action, first, last);
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void say(const char *text)
{
    int length = 0;
    while (text[length] != '\0')
        length++;
    write(1, text, static_cast<size_t>(length));
}

} // namespace

int main()
{
    guarded_frame(LOOK, 0, 0);
    // The canary is the first word above the array whose every byte, changed, is caught.
    int first = 0;
    while (first + CANARY <= WINDOW && outcome(FLIP, first, first) != CAUGHT)
        first++;
    int caught = 0;
    while (caught < CANARY && first + caught < WINDOW
           && outcome(FLIP, first + caught, first + caught) == CAUGHT)
        caught++;
    if (caught < CANARY) {
        say("no canary found\n");
        return 1;
    }
    say("canary ");
    for (int i = first; i < first + CANARY; i++) {
        const char digits[] = "0123456789abcdef";
        char hex[] = {digits[seen[i] >> 4], digits[seen[i] & 15], '\0'};
        say(hex);
    }
    bool zeros_caught = outcome(ZERO, first, first + CANARY - 1) == CAUGHT;
    say(zeros_caught ? "\nzeros caught\n" : "\nzeros not caught\n");
    return zeros_caught ? 0 : 1;
}
