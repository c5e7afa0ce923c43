/* Preloaded into wine for a console test: wine's console host takes its
 * first read of the terminal only HOLD_TTY_MS milliseconds after it first
 * asks, as it does on a busy machine when its reader starts late. Keys typed
 * before that stay in the terminal meanwhile. Other processes and other
 * files read as usual.
 *
 * Built by the test with the host's C compiler:
 *   cc -shared -fPIC -o slowtty.so slowtty.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int in_console_host(void)
{
    char cmd[4096];
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : pread(fd, cmd, sizeof cmd - 1, 0);
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return 0;
    for (ssize_t i = 0; i < n; i++)
        if (cmd[i] == 0)
            cmd[i] = ' ';
    cmd[n] = 0;
    return strstr(cmd, "conhost.exe") != NULL;
}

ssize_t read(int fd, void *buf, size_t len)
{
    static ssize_t (*real)(int, void *, size_t);
    static int held;
    if (!real)
        real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if (isatty(fd) && !__atomic_exchange_n(&held, 1, __ATOMIC_SEQ_CST) && in_console_host()) {
        const char *ms = getenv("HOLD_TTY_MS");
        long hold = ms ? atol(ms) : 0;
        struct timespec t = {hold / 1000, (hold % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0 && errno == EINTR)
            ;
    }
    return real(fd, buf, len);
}
