// The message function (streams, end-of-line and fresh-line rules, the
// start-of-line flag, paging), the pager's pause, the terminal helpers and
// the fatal-signal handler.  Standard output and error are pointed at
// temporary files or pseudo-terminals while the code under test runs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "console/message.h"
#include "console/terminal.h"
#include "state/globals.h"

namespace {

const std::string Erase = std::string(1, '\r').append(57, ' ').append(1, '\r');

std::string read_file(int fd)
{
    std::string s;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

int temp_fd()
{
    char name[] = "/tmp/kelpa-msg-XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    return fd;
}

// A pseudo-terminal pair with the window size set and output processing
// off, so that what the slave is given arrives unchanged at the master.
struct Pty {
    int master = -1;
    int slave = -1;

    explicit Pty(int rows)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        struct winsize ws {};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = 80;
        ioctl(slave, TIOCSWINSZ, &ws);
        struct termios t;
        tcgetattr(slave, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~Pty()
    {
        close(slave);
        close(master);
    }

    std::string drain() const
    {
        std::string s;
        char buf[4096];
        struct pollfd pfd {master, POLLIN, 0};
        while (poll(&pfd, 1, 50) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            s.append(buf, static_cast<size_t>(n));
        }
        return s;
    }
};

struct Output {
    std::string out;
    std::string err;
};

// Runs body with descriptors 1 and 2 pointing at fd1 and fd2 (fresh
// temporary files when -1) and returns what landed in the files.
Output capture(const std::function<void()> &body, int fd1 = -1, int fd2 = -1)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved1 = dup(1), saved2 = dup(2);
    const int f1 = fd1 >= 0 ? -1 : temp_fd();
    const int f2 = fd2 >= 0 ? -1 : temp_fd();
    dup2(fd1 >= 0 ? fd1 : f1, 1);
    dup2(fd2 >= 0 ? fd2 : f2, 2);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved1, 1);
    dup2(saved2, 2);
    close(saved1);
    close(saved2);
    Output o;
    if (f1 >= 0) {
        o.out = read_file(f1);
        close(f1);
    }
    if (f2 >= 0) {
        o.err = read_file(f2);
        close(f2);
    }
    return o;
}

// Sends text through the message function from a buffer with the one
// spare byte that the end-the-line flag may use.
int send(const std::string &text, int flags)
{
    std::vector<uint8_t> buf(text.begin(), text.end());
    buf.push_back(0xAA);
    return KlpMessagePrnt(&G, buf.data(), static_cast<uint32_t>(text.size()), flags);
}

// What the pager stub saw at each pause.
struct Pause {
    uint32_t numlines;
    std::string prompt;
    int flag;
    off_t written; // bytes on standard output at that moment
};
std::vector<Pause> pauses;

void record_pause(Globals *pG, const char *prompt, int flag)
{
    struct stat st {};
    fstat(1, &st);
    pauses.push_back({pG->numlines, prompt, flag, st.st_size});
}

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        globalsCtor();
        pauses.clear();
    }
};

struct PrintCase {
    int tflag;
    int sol;
    int flags;
    const char *text;
    const char *out;
    const char *err;
    int sol_after;
};

TEST_F(MessageTest, StreamsEndOfLineAndFreshLine)
{
    const PrintCase cases[] = {
        {0, 1, 0x000, "abc", "abc", "", 0},
        {0, 1, 0x040, "abc", "abc\n", "", 1},
        {0, 0, 0x040, "abc\n", "abc\n", "", 1},
        {0, 0, 0x040, "", "\n", "", 1},
        {0, 1, 0x040, "", "", "", 1},
        {0, 0, 0x000, "", "", "", 0},
        {0, 0, 0x401, "warn", "", "warn", 0},
        {0, 0, 0x421, "error:  x\n", "", "\nerror:  x\n", 1},
        {0, 1, 0x421, "error:  x\n", "", "error:  x\n", 1},
        {0, 0, 0x020, "y", "\ny", "", 0},
        {1, 0, 0x401, "e\n", "e\n", "", 1},   // test mode: errors on standard output
        {1, 0, 0x421, "e\n", "\ne\n", "", 1},
        {1, 1, 0x000, "ok\n", "ok\n", "", 1},
    };
    for (const PrintCase &c : cases) {
        SCOPED_TRACE(std::string("flags ") + std::to_string(c.flags) + " text \"" + c.text + "\"");
        G.tflag = c.tflag;
        G.sol = c.sol;
        int rc = -1;
        Output o = capture([&] { rc = send(c.text, c.flags); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(G.sol, c.sol_after);
    }
}

// Test mode with standard output in a file and standard error on a
// terminal: error text goes to both, other text only to the file.
TEST_F(MessageTest, TestModeCopiesErrorsToTerminal)
{
    Pty tty(24);
    G.tflag = 1;
    G.sol = 0;
    Output o = capture([&] {
        send("error:  bad\n", 0x421);
        send("listing\n", 0x000);
    }, -1, tty.slave);
    EXPECT_EQ(o.out, "\nerror:  bad\nlisting\n");
    EXPECT_EQ(tty.drain(), "\nerror:  bad\n");

    // Outside test mode the error only goes to standard error.
    G.tflag = 0;
    o = capture([&] { send("warning:  w\n", 0x401); }, -1, tty.slave);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(tty.drain(), "warning:  w\n");
}

TEST_F(MessageTest, ShortWriteReturnsOneAndKeepsSol)
{
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    G.sol = 1;
    int rc = 0;
    capture([&] { rc = send("abc", 0); }, full);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(G.sol, 1);

    G.M_flag = 1;
    G.mpause = record_pause;
    G.numlines = 21;
    capture([&] { rc = send("a\nb\n", 0); }, full);
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(pauses.empty());
    close(full);
}

off_t size_of(int fd)
{
    struct stat st {};
    fstat(fd, &st);
    return st.st_size;
}

// Collected texts: both descriptors on one file, so that the order of
// everything written shows.  Consecutive texts for one descriptor wait; a
// text for the other, a prompt, a large piece and the end of the run send
// them.  A terminal gets every text at once.
TEST_F(MessageTest, CollectedTextsKeepTheirOrder)
{
    G.coalesce = 1;
    const int both = temp_fd();
    std::vector<off_t> sizes;
    capture([&] {
        send("    testing: a  ", 0);
        send(" OK\n", 0);
        sizes.push_back(size_of(both));  // nothing written yet
        send("warning:  w\n", 0x401);
        sizes.push_back(size_of(both));  // the standard-output texts went first
        send("replace b? ", 0x081);
        sizes.push_back(size_of(both));  // a prompt goes out with what waits
        send("x", 0);
        send(std::string(PENDING_ROOM, 'd'), 0);
        sizes.push_back(size_of(both));  // a large piece goes at once, after "x"
        send("end\n", 0);
        EXPECT_EQ(with_output_status(0), 0);
        sizes.push_back(size_of(both));
    }, both, both);
    const std::string expect = "    testing: a   OK\nwarning:  w\nreplace b? x" +
                               std::string(PENDING_ROOM, 'd') + "end\n";
    EXPECT_EQ(read_file(both), expect);
    EXPECT_EQ(sizes, (std::vector<off_t>{0, 20, 43, static_cast<off_t>(44 + PENDING_ROOM),
                                         static_cast<off_t>(expect.size())}));
    close(both);

    // A run asks once what stands at its descriptors; this test changes it.
    G.stdout_tty = -1;
    Pty tty(24);
    std::string seen;
    capture([&] {
        send("at once\n", 0);
        seen = tty.drain();
    }, tty.slave);
    EXPECT_EQ(seen, "at once\n");
}

// Standard output that fails while texts wait is reported when they are
// written, once, and the run ends with 50.
TEST_F(MessageTest, CollectedTextsThatCannotBeWrittenAreReported)
{
    G.coalesce = 1;
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    int status = -1;
    Output o = capture([&] {
        EXPECT_EQ(send("abc\n", 0), 0);
        EXPECT_EQ(send("def\n", 0), 0);
        status = with_output_status(0);
        EXPECT_EQ(send("more\n", 0), 1);
    }, full);
    EXPECT_EQ(status, 50);
    EXPECT_EQ(o.err, "error:  cannot write to standard output (No space left on device)\n");
    close(full);
}

// Text written straight where the message function collects: it joins
// the collected texts in order; held text that outgrows the room moves to
// the front once what waits before it is written; a piece larger than
// half of the room goes out at once; the line state follows each piece.
// Where the message function does not collect, there is no such room.
TEST_F(MessageTest, DirectTextGoesWhereCollectedTextsGo)
{
    G.coalesce = 1;
    const int both = temp_fd();
    std::vector<off_t> sizes;
    auto direct = [](uint32_t held, const std::string &text) {
        uint32_t room = 0;
        uint8_t *at = direct_text_room(held, static_cast<uint32_t>(text.size()), &room);
        EXPECT_NE(at, nullptr);
        EXPECT_GE(room, held + text.size());
        std::memcpy(at + held, text.data(), text.size());
        return at;
    };
    capture([&] {
        send("x\n", 0);
        direct(0, "abc");
        direct_text_done(3);
        EXPECT_EQ(G.sol, 0);
        send("\n", 0);
        sizes.push_back(size_of(both));  // all collected

        const std::string half(PENDING_ROOM / 2 - 100, 'h');
        send(half, 0);
        uint8_t *first = direct(0, std::string(3000, 'p'));
        uint8_t *moved = direct(3000, std::string(6000, 'q'));
        EXPECT_EQ(moved, G.pending);  // the held text moved to the front
        EXPECT_NE(first, moved);
        sizes.push_back(size_of(both));  // what waited before it went out
        direct_text_done(9000);            // more than half: written at once
        sizes.push_back(size_of(both));
        EXPECT_EQ(G.sol, 0);
        direct(0, "end\n");
        direct_text_done(4);
        EXPECT_EQ(G.sol, 1);
        EXPECT_EQ(with_output_status(0), 0);
    }, both, both);
    std::string expect = "x\nabc\n";
    expect.append(PENDING_ROOM / 2 - 100, 'h');
    expect.append(3000, 'p');
    expect.append(6000, 'q');
    expect.append("end\n");
    EXPECT_EQ(read_file(both), expect);
    const off_t lead = static_cast<off_t>(6 + PENDING_ROOM / 2 - 100);
    EXPECT_EQ(sizes, (std::vector<off_t>{0, lead, lead + 9000}));
    close(both);

    uint32_t room = 0;
    G.M_flag = 1;
    EXPECT_EQ(direct_text_room(0, 10, &room), nullptr);  // the pager counts lines
    G.M_flag = 0;
    EXPECT_EQ(direct_text_room(0, PENDING_ROOM + 1, &room), nullptr);
    G.coalesce = 0;
    EXPECT_EQ(direct_text_room(0, 10, &room), nullptr);
    G.coalesce = 1;
    G.stdout_tty = 1;
    EXPECT_EQ(direct_text_room(0, 10, &room), nullptr);
}

TEST_F(MessageTest, LineCountOnlyFollowsNewlinesWritten)
{
    G.M_flag = 1;
    G.mpause = record_pause;
    std::vector<uint32_t> counts;
    capture([&] {
        send("no newline", 0);
        counts.push_back(G.numlines);
        send("", 0x040);           // ends the line: counted
        counts.push_back(G.numlines);
        G.sol = 0;
        send("err\n", 0x421);      // the fresh-line newline is not counted
        counts.push_back(G.numlines);
        send("a\nb\nc\n", 0);
        counts.push_back(G.numlines);
    });
    EXPECT_EQ(counts, (std::vector<uint32_t>{0, 1, 2, 5}));
    EXPECT_EQ(G.pagelen, 22); // a file on standard output counts as 24 rows
}

TEST_F(MessageTest, PagerPausesEveryPageAcrossMessages)
{
    G.M_flag = 1;
    G.mpause = record_pause;
    Output o = capture([&] {
        for (int i = 1; i <= 50; ++i)
            send("line " + std::to_string(i) + "\n", 0);
    });
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_EQ(pauses[0].numlines, 22u);
    EXPECT_EQ(pauses[1].numlines, 44u);
    EXPECT_EQ(pauses[0].prompt, "--More--(%lu)");
    EXPECT_EQ(pauses[0].flag, 1);
    // The pause comes right after the 22nd line is out.
    EXPECT_EQ(pauses[0].written, static_cast<off_t>(o.out.find("line 23\n")));
    EXPECT_EQ(G.numlines, 50u);
}

TEST_F(MessageTest, PagerSplitsOneMessageAtThePageEnd)
{
    G.M_flag = 1;
    G.mpause = record_pause;
    G.numlines = 20;
    std::string text;
    for (int i = 1; i <= 30; ++i)
        text += "row " + std::to_string(i) + "\n";
    text += "tail";
    Output o = capture([&] { EXPECT_EQ(send(text, 0), 0); });
    EXPECT_EQ(o.out, text);
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_EQ(pauses[0].written, static_cast<off_t>(text.find("row 3\n")));
    EXPECT_EQ(pauses[1].numlines, 44u);
    EXPECT_EQ(pauses[1].written, static_cast<off_t>(text.find("row 25\n")));
    EXPECT_EQ(G.sol, 0);
}

// Windows too small for a page neither divide by zero nor stop the output;
// a window that reports no rows counts as 24.
TEST_F(MessageTest, PageLengthFollowsTheWindow)
{
    const struct {
        int rows;
        int pagelen;
        size_t pauses_for_three_lines;
    } cases[] = {{0, 22, 0}, {1, -1, 3}, {2, 0, 3}, {3, 1, 3}, {4, 2, 1}, {40, 38, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows));
        Pty tty(c.rows);
        globalsCtor();
        G.M_flag = 1;
        G.mpause = record_pause;
        pauses.clear();
        capture([&] { send("one\ntwo\nthree\n", 0); }, tty.slave);
        EXPECT_EQ(G.pagelen, c.pagelen);
        EXPECT_EQ(pauses.size(), c.pauses_for_three_lines);
        EXPECT_EQ(tty.drain(), "one\ntwo\nthree\n");
    }
}

// Feeds keys through a pipe on standard input while the pause runs.
struct StdinPipe {
    int saved = dup(0);
    int wr = -1;
    explicit StdinPipe(const std::string &keys, bool close_after = true)
    {
        int p[2];
        if (pipe(p) != 0)
            std::abort();
        if (write(p[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            std::abort();
        dup2(p[0], 0);
        close(p[0]);
        wr = p[1];
        if (close_after) {
            close(wr);
            wr = -1;
        }
    }
    std::string rest() const
    {
        int fl = fcntl(0, F_GETFL);
        fcntl(0, F_SETFL, fl | O_NONBLOCK);
        std::string s;
        char c;
        while (read(0, &c, 1) == 1)
            s += c;
        fcntl(0, F_SETFL, fl);
        return s;
    }
    ~StdinPipe()
    {
        if (wr >= 0)
            close(wr);
        dup2(saved, 0);
        close(saved);
    }
};

TEST_F(MessageTest, PauseWaitsForContinueKeys)
{
    StdinPipe in("ab \nz");
    G.sol = 0;
    G.numlines = 22;
    Output o = capture([&] { KlpMorePause(&G, "--More--(%lu)", 1); });
    EXPECT_EQ(o.err, "\n--More--(22)" + Erase);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(G.sol, 1);
    EXPECT_EQ(in.rest(), "\nz"); // stopped at the space
}

TEST_F(MessageTest, PauseWithFlagZeroTakesAnyKey)
{
    StdinPipe in("xy");
    G.sol = 1;
    Output o = capture([&] {
        KlpMorePause(&G, "--- Press `Q' to quit, or any other key to continue ---", 0);
    });
    EXPECT_EQ(o.err, "--- Press `Q' to quit, or any other key to continue ---" + Erase);
    EXPECT_EQ(in.rest(), "y");
}

// With standard input at its end the pause returns at once and paging
// stops, so the rest of the output is neither lost nor held up.
TEST_F(MessageTest, PauseAtEndOfInputContinuesUnpaged)
{
    StdinPipe in("xyz");
    G.M_flag = 1;
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "l\n";
    Output o = capture([&] { EXPECT_EQ(send(text, 0), 0); });
    EXPECT_EQ(o.out, text);
    EXPECT_EQ(o.err, "--More--(22)" + Erase);
    EXPECT_EQ(G.M_flag, 0);
}

TEST_F(MessageTest, PauseQuitKeysExitZero)
{
    for (const char *keys : {"xq", "Q", " "}) {
        SCOPED_TRACE(keys);
        EXPECT_EXIT(
            {
                StdinPipe in(keys);
                KlpMorePause(&G, "--More--(%lu)", 1);
                std::exit(7); // a space continues instead
            },
            ::testing::ExitedWithCode(keys[0] == ' ' ? 7 : 0), "");
    }
}

TEST(Terminal, ScreenLines)
{
    Output o;
    int rows = 0;
    capture([&] { rows = screenlines(); });
    EXPECT_EQ(rows, 24);
    for (int r : {0, 5, 60}) {
        Pty tty(r);
        capture([&] { rows = screenlines(); }, tty.slave);
        EXPECT_EQ(rows, r == 0 ? 24 : r);
    }
}

// The key reader puts back exactly the modes it found, echo off included.
TEST(Terminal, KeyReadRestoresTheModesItFound)
{
    globalsCtor();
    Pty tty(24);
    struct termios t;
    tcgetattr(tty.slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_cc[VMIN] = 3;
    t.c_cc[VTIME] = 7;
    tcsetattr(tty.slave, TCSANOW, &t);

    // The key is typed only once the read has set its raw mode, because
    // that mode change discards pending input.
    pid_t typist = fork();
    if (typist == 0) {
        struct termios now;
        for (int i = 0; i < 500; ++i) {
            tcgetattr(tty.slave, &now);
            if (!(now.c_lflag & ICANON))
                break;
            usleep(10000);
        }
        if (write(tty.master, "k", 1) != 1)
            _exit(1);
        _exit(0);
    }
    int key = zgetch(tty.slave);
    waitpid(typist, nullptr, 0);
    EXPECT_EQ(key, 'k');
    EXPECT_EQ(G.echofd, -1);
    tcgetattr(tty.slave, &t);
    EXPECT_FALSE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_EQ(t.c_cc[VMIN], 3);
    EXPECT_EQ(t.c_cc[VTIME], 7);
}

TEST(Terminal, KeyReadFromNonTerminal)
{
    globalsCtor();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "\xff", 1), 1);
    close(p[1]);
    EXPECT_EQ(zgetch(p[0]), -1);          // the byte 0xFF as a signed char
    EXPECT_EQ(zgetch(p[0]), ZGETCH_NONE); // end of input
    EXPECT_EQ(zgetch(-1), ZGETCH_NONE);   // read error
    EXPECT_EQ(G.echofd, -1);
    close(p[0]);
}

TEST(Terminal, EchoOffAndOn)
{
    globalsCtor();
    Pty tty(24);
    struct termios t;
    Echon(); // nothing recorded: no effect
    Echoff(tty.slave);
    EXPECT_EQ(G.echofd, tty.slave);
    tcgetattr(tty.slave, &t);
    EXPECT_FALSE(t.c_lflag & ECHO);
    // A change made meanwhile is undone too: the modes come back as they
    // were before Echoff.
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    tcsetattr(tty.slave, TCSANOW, &t);
    Echon();
    EXPECT_EQ(G.echofd, -1);
    tcgetattr(tty.slave, &t);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ICANON);
}

struct SignalCase {
    int sig;
    int tflag;
    int sol;
    int status;
    const char *out;
    const char *err;
};

// Runs the handler in a child with its output in files.
TEST(Handler, MessagesStreamsAndStatuses)
{
    const SignalCase cases[] = {
        {SIGSEGV, 0, 1, 3, "", "error:  zipfile probably corrupt (segmentation violation)\n"},
        {SIGBUS, 0, 0, 3, "", "\nerror:  zipfile probably corrupt (bus error)\n"},
        {SIGSEGV, 1, 0, 3, "\nerror:  zipfile probably corrupt (segmentation violation)\n", ""},
        {SIGINT, 0, 0, 2, "", ""},
        {SIGTERM, 1, 1, 2, "", ""},
    };
    for (const SignalCase &c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.sig));
        const int out = temp_fd(), err = temp_fd();
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out, 1);
            dup2(err, 2);
            globalsCtor();
            G.tflag = c.tflag;
            G.sol = c.sol;
            handler(c.sig);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(read_file(out), c.out);
        EXPECT_EQ(read_file(err), c.err);
        close(out);
        close(err);
    }
}

} // namespace
