// Terminal services: the window height for the pager, single-key reads in
// raw mode, echo control, and the handler of fatal signals.
//
// A key read switches echo off while it waits.  The descriptor concerned is
// kept in G.echofd for the whole wait so that the signal handler can switch
// echo back on before the program ends.

#include "console/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "state/globals.h"

int screenlines()
{
    struct winsize ws {};
    if (ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0)
        return 24;
    return ws.ws_row;
}

int zgetch(int f)
{
    struct termios t {};
    const bool have_modes = tcgetattr(f, &t) == 0;
    const cc_t old_min = t.c_cc[VMIN];
    const cc_t old_time = t.c_cc[VTIME];

    // Recorded before echo goes off, so that an interrupt arriving in
    // between still finds the descriptor to repair.
    G.echofd = f;
    if (have_modes) {
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(f, TCSAFLUSH, &t);
    }

    unsigned char byte = 0;
    ssize_t n;
    do
        n = ::read(f, &byte, 1);
    while (n < 0 && errno == EINTR);

    if (have_modes) {
        t.c_lflag |= ICANON | ECHO;
        t.c_cc[VMIN] = old_min;
        t.c_cc[VTIME] = old_time;
        tcsetattr(f, TCSAFLUSH, &t);
    }
    G.echofd = -1;

    if (n != 1)
        return ZGETCH_NONE;
    return static_cast<signed char>(byte);
}

void Echoff(int f)
{
    G.echofd = f;
    struct termios t {};
    if (tcgetattr(f, &t) != 0)
        return;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(f, TCSAFLUSH, &t);
}

// Only ECHO is put back; ICANON, VMIN and VTIME stay as they are.
void Echon()
{
    if (G.echofd == -1)
        return;
    struct termios t {};
    if (tcgetattr(G.echofd, &t) == 0) {
        t.c_lflag |= ECHO;
        tcsetattr(G.echofd, TCSAFLUSH, &t);
    }
    G.echofd = -1;
}

namespace {

// The handler may interrupt anything, stdio and the allocator included, so
// it uses only calls that are safe there: tcgetattr, write and _exit.  The
// message function flushes its streams after every text, so writing at the
// descriptor level keeps the order of the output.

bool is_terminal(int fd)
{
    struct termios t;
    return tcgetattr(fd, &t) == 0;
}

void put_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t done = ::write(fd, p, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return;
        p += done;
        n -= static_cast<size_t>(done);
    }
}

size_t append(char *out, size_t at, const char *text)
{
    while (*text)
        out[at++] = *text++;
    return at;
}

// The corrupt-zipfile error, sent as the message function sends error
// text on a fresh line (flags 0x421): standard error, or standard output
// in test mode, with a copy on standard error when only that is a
// terminal.  No pager pause: the program is about to end.
void corrupt_zipfile_message(const char *why)
{
    char text[96];
    size_t n = append(text, 0, "error:  zipfile probably corrupt (");
    n = append(text, n, why);
    n = append(text, n, ")\n");

    const int fd = G.tflag ? 1 : 2;
    const bool copy = G.tflag && !is_terminal(1) && is_terminal(2);
    if (!G.sol) {
        put_all(fd, "\n", 1);
        if (copy)
            put_all(2, "\n", 1);
    }
    put_all(fd, text, n);
    if (copy)
        put_all(2, text, n);
    G.sol = 1;
}

} // namespace

void handler(int sig)
{
    Echon();
    if (sig == SIGBUS) {
        corrupt_zipfile_message("bus error");
        _exit(3);
    }
    if (sig == SIGSEGV) {
        corrupt_zipfile_message("segmentation violation");
        _exit(3);
    }
    _exit(2);
}
