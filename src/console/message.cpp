// The message function through which all of Kelpa's text (and, with -c/-p,
// all decoded member data) reaches the user, and the built-in pager of -M.
//
// Text goes out with the descriptor-level write(), one call per piece; the
// fresh-line newline and the pager's own prompt use the buffered streams.
// Every write is followed by a flush of its stream so the two kinds of
// output never overtake each other.

#include "console/message.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "console/terminal.h"
#include "state/globals.h"

namespace {

// Carriage return, 57 blanks, carriage return: wipes the pager prompt.
constexpr char ErasePrompt[] = "\r                                                         \r";

const char MorePrompt[] = "--More--(%lu)";

// In test mode error text goes to standard output; when that is redirected
// while standard error is still a terminal, the user would not see the
// errors, so they are copied there as well.
bool error_copy_wanted(const Globals *pG, int flags)
{
    return (flags & MSG_ERR) && pG->tflag && !isatty(1) && isatty(2);
}

// One write() of the whole piece; false when fewer bytes went out.
bool write_piece(int fd, const uint8_t *p, size_t n)
{
    ssize_t done;
    do
        done = ::write(fd, p, n);
    while (done < 0 && errno == EINTR);
    return done >= 0 && static_cast<size_t>(done) == n;
}

void fresh_line(FILE *stream)
{
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace

int KlpMessagePrnt(Globals *pG, uint8_t *buf, uint32_t len, int flags)
{
    const bool to_stdout = !(flags & MSG_ERR) || pG->tflag;
    const int fd = to_stdout ? 1 : 2;
    FILE *stream = to_stdout ? stdout : stderr;

    // The caller guarantees one byte of room past the text for this.
    if (flags & MSG_ENDLINE) {
        if ((len == 0 && !pG->sol) || (len > 0 && buf[len - 1] != '\n'))
            buf[len++] = '\n';
    }

    if (flags & MSG_FRESH) {
        if (!pG->sol) {
            fresh_line(stream);
            if (error_copy_wanted(pG, flags))
                fresh_line(stderr);
        }
        pG->sol = 1;
    }

    // Asked on every call so that a resized window counts from the next
    // message on.
    pG->pagelen = screenlines() - 2;

    uint32_t start = 0;
    if (pG->M_flag) {
        // A window of fewer than three rows leaves no room for a page; a
        // pause after every line is then the most that can be shown.
        const uint32_t page = pG->pagelen > 0 ? static_cast<uint32_t>(pG->pagelen) : 1;
        for (uint32_t i = 0; i < len; ++i) {
            if (buf[i] != '\n')
                continue;
            if (++pG->numlines % page != 0)
                continue;
            if (!write_piece(fd, buf + start, i + 1 - start))
                return 1;
            std::fflush(stream);
            pG->sol = 1;
            (*pG->mpause)(pG, MorePrompt, 1);
            start = i + 1;
            // Standard input was gone at the pause: the rest goes out
            // unpaged (the pause switched paging off).
            if (!pG->M_flag)
                break;
        }
    }

    if (start == len)
        return 0;
    if (!write_piece(fd, buf + start, len - start))
        return 1;
    std::fflush(stream);
    if (error_copy_wanted(pG, flags)) {
        if (!write_piece(2, buf + start, len - start))
            return 1;
        std::fflush(stderr);
    }
    pG->sol = buf[len - 1] == '\n';
    return 0;
}

void KlpMorePause(Globals *pG, const char *prompt, int flag)
{
    if (!pG->sol)
        std::fputc('\n', stderr);
    std::fprintf(stderr, prompt, static_cast<unsigned long>(pG->numlines));
    std::fflush(stderr);

    int key;
    for (;;) {
        int c = zgetch(0);
        if (c == ZGETCH_NONE) {
            // No key will ever come (end of input or a read error): go on
            // with the output and stop paging rather than wait again at
            // every page.
            key = ' ';
            pG->M_flag = 0;
            break;
        }
        key = c & 0xff;
        if (!(flag & 1) || key == '\r' || key == '\n' || key == ' ' || key == 'q' || key == 'Q')
            break;
    }

    std::fputs(ErasePrompt, stderr);
    std::fflush(stderr);

    if (key == 'q' || key == 'Q')
        std::exit(0);
    pG->sol = 1;
}

int KlpInput(Globals *, uint8_t *, int *size, int)
{
    *size = 0;
    return 0;
}
