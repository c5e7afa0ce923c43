// The terminal side of the POSIX backend: clearing the screen, the one key,
// and keeping the terminal's settings safe whatever signal arrives while it
// is in raw mode.

#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

// From terminfo; declared here rather than through <term.h>, whose
// capability macros (lines, columns, tab, ...) would rename our own code.
extern "C" {
int setupterm(const char *term, int fd, int *errret);
char *tigetstr(const char *capname);
int tputs(const char *str, int affcnt, int (*putc)(int));
}

namespace plat {
namespace {

int ttyfd = -2; // -2: not looked for yet; -1: there is none

int tty()
{
    if (ttyfd == -2) {
        ttyfd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ttyfd < 0)
            ttyfd = -1;
    }
    return ttyfd;
}

void writeall(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

char clearbuf[256];
size_t clearlen;

int collect(int c)
{
    if (clearlen < sizeof clearbuf)
        clearbuf[clearlen++] = static_cast<char>(c);
    return c;
}

struct termios saved_tio;
volatile sig_atomic_t raw_on = 0;
const int tty_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP};
struct sigaction old_actions[sizeof tty_signals / sizeof tty_signals[0]];

// Puts the terminal back before the signal takes its usual course.
void on_signal(int sig)
{
    int e = errno;
    if (raw_on)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_tio);
    signal(sig, SIG_DFL);
    raise(sig);
    errno = e;
}

void catch_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof tty_signals / sizeof tty_signals[0]; i++)
        sigaction(tty_signals[i], &sa, &old_actions[i]);
}

void release_signals()
{
    for (size_t i = 0; i < sizeof tty_signals / sizeof tty_signals[0]; i++)
        sigaction(tty_signals[i], &old_actions[i], nullptr);
}

int readkey(unsigned char *c)
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, c, 1);
        if (n == 1)
            return 0;
        if (n < 0 && errno == EINTR) {
            if (raw_on) {
                // Back from a stop: the handler restored the settings.
                struct termios raw = saved_tio;
                raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
                raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | IGNCR));
                tcsetattr(STDIN_FILENO, TCSANOW, &raw);
                catch_signals();
            }
            continue;
        }
        return -1;
    }
}

} // namespace

void clrscr()
{
    int fd = tty();
    if (fd < 0)
        return;
    const char *term = getenv("TERM");
    int err = 0;
    clearlen = 0;
    if (term && *term && setupterm(term, fd, &err) == 0) {
        char *s = tigetstr("clear");
        if (s && s != reinterpret_cast<char *>(-1))
            tputs(s, 1, collect);
    } else if (term && *term && strcmp(term, "dumb") != 0) {
        // No description of this terminal: nearly every one speaks ANSI.
        const char ansi[] = "\033[H\033[2J";
        memcpy(clearbuf, ansi, sizeof ansi - 1);
        clearlen = sizeof ansi - 1;
    }
    writeall(fd, clearbuf, clearlen);
}

int getche()
{
    unsigned char c;
    int rc;

    fflush(stdout);
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_tio) == 0) {
        struct termios raw = saved_tio;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
        raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | IGNCR));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        catch_signals();
        raw_on = 1;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        rc = readkey(&c);
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_tio);
        raw_on = 0;
        release_signals();
    } else {
        rc = readkey(&c);
    }
    if (rc != 0)
        return -1;
    int fd = tty();
    if (fd >= 0) {
        char echo[2] = {static_cast<char>(c), 0};
        size_t n = 1;
        if (c < 0x20 || c == 0x7f) {
            echo[0] = '^';
            echo[1] = static_cast<char>(c == 0x7f ? '?' : c + '@');
            n = 2;
        }
        writeall(fd, echo, n);
    }
    return c;
}

int finish(int status)
{
    return fflush(stdout) != 0 || ferror(stdout) ? 255 : status;
}

} // namespace plat
