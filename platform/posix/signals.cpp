// Every signal handler of the POSIX backend that is not one part's alone:
// the caller's actions, noted once and put back exactly; the stop, which
// the terminal and the progress line both have to answer; and a broken
// pipe, which must never kill the run from under its own write.

#include "signals.h"
#include "progress.h"
#include "terminal.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

namespace plat {
namespace posix {
namespace {

// Every signal the tool ever catches, and what the caller had set for each,
// noted once, before the first is caught: the tool's own handlers must never
// be mistaken for the caller's, whatever stops and continues come between.
const int watched[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP};
const size_t nwatched = sizeof watched / sizeof watched[0];
struct sigaction caller[nwatched];
bool noted = false;

size_t slot(int sig)
{
    size_t i = 0;
    while (i < nwatched - 1 && watched[i] != sig)
        i++;
    return i;
}

bool ignored(int sig) { return caller[slot(sig)].sa_handler == SIG_IGN; }

// Ctrl-Z: whatever is on the terminal goes before the process stops, right
// here, and comes back once it is continued.
void on_stop(int sig)
{
    int e = errno;
    progress_stopping();
    terminal_stopping();
    struct sigaction dfl, mine;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &mine);
    raise(sig);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr); // stopped here until continued
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    sigaction(sig, &mine, nullptr);
    terminal_continued();
    progress_continued();
    errno = e;
}

int stop_holders = 0;

// A write of our own into a pipe whose reader has quit: the write fails
// (EPIPE), stdio remembers it, and finish() makes the run end 255. The
// kernel sends that signal to the writing thread as if the process had
// sent it itself. Any other broken pipe is somebody asking the run to
// end, which it does by the caller's action, the terminal given back.
void on_pipe(int sig, siginfo_t *info, void *)
{
    if (info && info->si_code == SI_USER && info->si_pid == getpid())
        return;
    int e = errno;
    progress_gone();
    terminal_back();
    signal_as_caller(sig);
    raise(sig);
    errno = e;
}

// Before main: the first text written may already meet a reader that quit.
bool catch_pipe()
{
    signals_note();
    if (ignored(SIGPIPE))
        return false;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_pipe;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGPIPE, &sa, nullptr) == 0;
}

const bool pipe_caught = catch_pipe();

} // namespace

void signals_note()
{
    if (noted)
        return;
    for (size_t i = 0; i < nwatched; i++)
        sigaction(watched[i], nullptr, &caller[i]);
    noted = true;
}

void signals_catch(const int *sigs, size_t n, void (*handler)(int), int flags)
{
    signals_note();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < n; i++)
        if (!ignored(sigs[i]))
            sigaction(sigs[i], &sa, nullptr);
}

void signals_restore()
{
    if (!noted)
        return;
    for (size_t i = 0; i < nwatched; i++)
        if (watched[i] != SIGTSTP && watched[i] != SIGPIPE)
            sigaction(watched[i], &caller[i], nullptr);
}

void signal_as_caller(int sig) { sigaction(sig, &caller[slot(sig)], nullptr); }

void stops_held()
{
    if (stop_holders++ == 0) {
        // SA_RESTART: a stop in the middle of the removal must not make any
        // of its steps fail.
        const int tstp[] = {SIGTSTP};
        signals_catch(tstp, 1, on_stop, SA_RESTART);
    }
}

void stops_let_go()
{
    if (stop_holders > 0 && --stop_holders == 0)
        signal_as_caller(SIGTSTP);
}

} // namespace posix
} // namespace plat
