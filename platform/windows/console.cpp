// Windows backend: the entry point, standard output, the screen and the key.
//
// The tool carries text as UTF-8 (WTF-8 where a name holds a lone
// surrogate). On a console it is written as UTF-16, so that every name shows
// as it is whatever the console's code page; redirected, it goes out as the
// bytes themselves, every LF as CR LF, as on DOS.

#include "platform.h"
#include "backend.h"
#include "rules.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <winternl.h>

int main(int argc, char *argv[]);

// The C runtime's globbing would turn "zo*" into zok before the tool could
// refuse the wildcard; pinned off whatever the link brings.
extern "C" int _dowildcard;
int _dowildcard = 0;

namespace plat {
namespace {

using namespace win;

// Standard output, gathered until it is due.
char out[64 * 1024];
size_t outlen = 0;
bool outfailed = false;
int outkind = -1; // -1 not looked at yet, 0 a file or pipe, 1 a console
HANDLE outh = INVALID_HANDLE_VALUE;

void outsetup()
{
    DWORD mode;
    if (outkind >= 0)
        return;
    outh = GetStdHandle(STD_OUTPUT_HANDLE);
    outkind = outh != nullptr && outh != INVALID_HANDLE_VALUE && GetConsoleMode(outh, &mode) ? 1 : 0;
}

bool writebytes(HANDLE h, const char *p, size_t n)
{
    while (n > 0) {
        DWORD w = 0;
        DWORD chunk = n > (1u << 30) ? (1u << 30) : (DWORD)n;
        if (!WriteFile(h, p, chunk, &w, nullptr) || w == 0)
            return false;
        p += w;
        n -= w;
    }
    return true;
}

bool writewide(HANDLE h, const wchar_t *p, size_t n)
{
    while (n > 0) {
        DWORD w = 0;
        DWORD chunk = n > 8192 ? 8192 : (DWORD)n;
        if (!WriteConsoleW(h, p, chunk, &w, nullptr) || w == 0)
            return false;
        p += w;
        n -= w;
    }
    return true;
}

// Text to a console, as UTF-16.
bool writeconsole(HANDLE h, const char *p, size_t n)
{
    static wchar_t wide[sizeof out + 1];
    static char text[sizeof out + 1];
    memcpy(text, p, n);
    text[n] = 0;
    size_t w = widen(text, wide, sizeof wide / sizeof wide[0]);
    if (w == nofit) // not UTF-8 after all: show what can be shown
        w = (size_t)MultiByteToWideChar(CP_ACP, 0, text, (int)n, wide, (int)(sizeof wide / sizeof wide[0]));
    return writewide(h, wide, w);
}

void flush()
{
    outsetup();
    if (outlen == 0)
        return;
    bool ok = outh != nullptr && outh != INVALID_HANDLE_VALUE &&
              (outkind == 1 ? writeconsole(outh, out, outlen) : writebytes(outh, out, outlen));
    if (!ok)
        outfailed = true;
    outlen = 0;
}

// Flushes only where a character starts, so that each part of console
// output converts on its own.
void emit(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (outlen + 8 > sizeof out && (s[i] & 0xC0) != 0x80)
            flush();
        if (s[i] == '\n')
            out[outlen++] = '\r';
        out[outlen++] = s[i];
    }
}

HANDLE console_out()
{
    static HANDLE h = nullptr;
    if (!h)
        h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
    return h;
}

// --- the key ---------------------------------------------------------------

HANDLE keyh = INVALID_HANDLE_VALUE;
DWORD keymode = 0;
volatile LONG keyraw = 0;
volatile LONG keyconsole = 0; // the key is read from a console
volatile LONG ph = PH_BEFORE;
constexpr LONG ph_ending = -1; // the handler ends the run as an answer no

void putkey(HANDLE in, wchar_t ch, WORD vk, DWORD state)
{
    INPUT_RECORD r{};
    DWORD n;
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = TRUE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = vk;
    r.Event.KeyEvent.uChar.UnicodeChar = ch;
    r.Event.KeyEvent.dwControlKeyState = state;
    WriteConsoleInputW(in, &r, 1, &n);
}

// From the question on, every control event is the run's own. At the
// question Ctrl-C and Ctrl-Break are the answer no: on a console as the key
// Ctrl-C (wine on a terminal turns a typed Ctrl-C into a signal, and the
// system never hands Ctrl-Break over as a key), without one by ending the
// run with 255 at once, as a no does, since nothing has been touched. After
// the answer they stop the walk between two entries. The console's input
// mode outlives the program: it goes back on every way out.
BOOL WINAPI on_ctrl(DWORD event)
{
    for (;;) {
        LONG now = ph;
        switch (onevent(now == ph_ending ? PH_ASK : (phase)now, event, keyconsole != 0)) {
        case ACT_KEY:
            putkey(keyh, 3, 'C', LEFT_CTRL_PRESSED);
            return TRUE;
        case ACT_NO:
            if (now != ph_ending && InterlockedCompareExchange(&ph, ph_ending, PH_ASK) != PH_ASK)
                continue; // the answer came first
            ExitProcess(255);
        case ACT_STOP:
            halt_by_signal();
            return TRUE;
        case ACT_STOP_HOLD:
            // The system ends the process when this returns: the run ends
            // first, through the tool, or at the system's own time limit.
            halt_by_signal();
            Sleep(INFINITE);
            return TRUE;
        case ACT_DEFAULT:
            break;
        }
        if (InterlockedExchange(&keyraw, 0))
            SetConsoleMode(keyh, keymode);
        return FALSE;
    }
}

// A key typed before the question is no answer: what the console holds is
// dropped, and so is what keeps coming in while the question appears, until
// the input has been quiet for a moment (at most about a second). That is
// enough where the system puts each key into the console's queue as it is
// pressed; it is what is left where the keys come from a terminal that
// cannot be reached (below).
void settle(HANDLE in)
{
    for (int i = 0; i < 20; i++) {
        FlushConsoleInputBuffer(in);
        if (WaitForSingleObject(in, 50) != WAIT_OBJECT_0)
            return;
    }
    FlushConsoleInputBuffer(in);
}

// Wine's console on a terminal is fed by a reader of the terminal in wine's
// console host, which starts with the first read of the console's input
// (reading, peeking, counting or waiting on it) and only then takes what
// was typed before. No quiet time bounds that: on a busy machine the reader
// may start seconds late. What it has not taken still lies in the terminal,
// so it is dropped there (wine's serial requests flush a terminal's input),
// after the question has been written and before anything reads the
// console: every key typed before that is gone, every key typed after it is
// the answer.
//
// The terminal is the process's standard input on the host, which wine
// hands over only as a plain file; the serial requests need it opened by
// name. Wine tells little of such a file: its inode, and its kind by the
// device's major number (the Linux console and serial lines are serial
// ports to wine, pseudo-terminals are not). So only a pseudo-terminal is
// looked for, among the entries of /dev/pts (one file system), by its inode.
bool fileid(HANDLE h, FILE_ID_128 *id)
{
    FILE_ID_INFO info;
    if (!GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info))
        return false;
    *id = info.FileId;
    return true;
}

// Calls each(name, short file ID, arg) for the entries of a host directory
// until it returns true; false when none did.
bool entries(const wchar_t *dir, bool (*each)(const wchar_t *, size_t, const LARGE_INTEGER &, void *), void *arg)
{
    HANDLE d = CreateFileW(dir, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (d == INVALID_HANDLE_VALUE)
        return false;
    bool found = false;
    alignas(8) static char buf[16 * 1024];
    for (FILE_INFO_BY_HANDLE_CLASS c = FileIdBothDirectoryRestartInfo;
         !found && GetFileInformationByHandleEx(d, c, buf, sizeof buf); c = FileIdBothDirectoryInfo) {
        for (size_t at = 0; !found;) {
            auto *e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO *>(buf + at);
            found = each(e->FileName, e->FileNameLength / sizeof(wchar_t), e->FileId, arg);
            if (e->NextEntryOffset == 0)
                break;
            at += e->NextEntryOffset;
        }
    }
    CloseHandle(d);
    return found;
}

// A number written in decimal, as /dev/pts and /proc name their entries;
// -1 for any other name.
long number(const wchar_t *name, size_t n)
{
    long v = 0;
    if (n == 0 || n > 9)
        return -1;
    for (size_t i = 0; i < n; i++) {
        if (name[i] < L'0' || name[i] > L'9')
            return -1;
        v = v * 10 + (name[i] - L'0');
    }
    return v;
}

struct ptsfind {
    FILE_ID_128 id;
    long pts;
};

bool ptsmatch(const wchar_t *name, size_t n, const LARGE_INTEGER &id, void *arg)
{
    auto *f = static_cast<ptsfind *>(arg);
    // Wine puts the inode first in the long ID, and all of it in the short.
    if (memcmp(&id, f->id.Identifier, sizeof id) != 0)
        return false;
    f->pts = number(name, n);
    return f->pts >= 0;
}

struct ttyfind {
    unsigned long nr[2]; // the device as /proc writes it, either numbering
};

bool controls(long pid, const ttyfind &f)
{
    wchar_t path[40];
    char stat[512];
    DWORD got = 0;
    swprintf(path, sizeof path / sizeof path[0], L"\\\\?\\unix\\proc\\%ld\\stat", pid);
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool read = ReadFile(h, stat, sizeof stat - 1, &got, nullptr) != 0;
    CloseHandle(h);
    if (!read)
        return false;
    stat[got] = 0;
    // pid (name) state ppid pgrp session tty_nr ...; the name may hold
    // anything, so the fields are counted from its last parenthesis.
    const char *p = strrchr(stat, ')');
    long session = 0;
    unsigned long tty = 0;
    char state;
    long ppid, pgrp;
    if (!p || sscanf(p + 1, " %c %ld %ld %ld %lu", &state, &ppid, &pgrp, &session, &tty) != 5)
        return false;
    return session > 0 && (tty == f.nr[0] || tty == f.nr[1]);
}

bool anycontrols(const wchar_t *name, size_t n, const LARGE_INTEGER &, void *arg)
{
    long pid = number(name, n);
    return pid >= 0 && controls(pid, *static_cast<const ttyfind *>(arg));
}

// Opening a terminal makes it the controlling terminal of the opener when
// the opener leads a session and has none, and the terminal belongs to no
// session. Here the opener is the wineserver, which leads a session of its
// own without a terminal; a terminal of no session would become its own,
// and that terminal's Ctrl-C, Ctrl-Z and Ctrl-\ would reach it. So the
// terminal is opened only while some process has it as its controlling
// terminal, by the kernel's account in /proc/PID/stat.
bool insession(long pts)
{
    const unsigned long major = 136, minor = (unsigned long)pts;
    ttyfind f{{(minor & 0xff) | (major << 8) | ((minor & ~0xfful) << 12),
               (minor & 0xff) | ((major + (minor >> 8)) << 8)}};
    return entries(L"\\\\?\\unix\\proc", anycontrols, &f);
}

HANDLE openterminal(HANDLE host)
{
    struct {
        DEVICE_TYPE type;
        ULONG characteristics;
    } device{};
    IO_STATUS_BLOCK io{};
    ptsfind f{};
    FILE_ID_128 got;
    wchar_t path[40];
    if (NtQueryVolumeInformationFile(host, &io, &device, sizeof device, FileFsDeviceInformation) != 0 ||
        device.type != FILE_DEVICE_UNKNOWN || !fileid(host, &f.id) ||
        !entries(L"\\\\?\\unix\\dev\\pts", ptsmatch, &f) || !insession(f.pts))
        return INVALID_HANDLE_VALUE;
    swprintf(path, sizeof path / sizeof path[0], L"\\\\?\\unix\\dev\\pts\\%ld", f.pts);
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE && !(fileid(h, &got) && memcmp(&got, &f.id, sizeof got) == 0)) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    return h;
}

// The terminal behind a console that wine runs on one, opened for the
// flush; INVALID_HANDLE_VALUE for any other console, or when it is not found.
HANDLE terminal(HANDLE in)
{
    typedef LONG(CDECL * fdtohandle)(int, unsigned, unsigned, HANDLE *);
    // Wine's IOCTL_CONDRV_IS_UNIX: succeeds only on a console that wine
    // runs on a terminal.
    const ULONG is_terminal = CTL_CODE(FILE_DEVICE_CONSOLE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
    HMODULE nt = GetModuleHandleW(L"ntdll.dll");
    if (!nt || !GetProcAddress(nt, "wine_get_version"))
        return INVALID_HANDLE_VALUE;
    auto tohandle =
        reinterpret_cast<fdtohandle>(reinterpret_cast<void (*)()>(GetProcAddress(nt, "wine_server_fd_to_handle")));
    IO_STATUS_BLOCK io{};
    HANDLE host = nullptr;
    if (!tohandle || NtDeviceIoControlFile(in, nullptr, nullptr, nullptr, &io, is_terminal, nullptr, 0, nullptr, 0) ||
        tohandle(0, GENERIC_READ | SYNCHRONIZE, 0, &host) != 0)
        return INVALID_HANDLE_VALUE;
    HANDLE tty = openterminal(host);
    CloseHandle(host);
    return tty;
}

// The rest of what was typed with the answer, a "yes" and its Enter, is
// read and dropped so that it does not reach the shell: only keys that come
// within a short window, and none after Enter (see dropped).
void droprest(HANDLE in)
{
    keyseen seen[droplimit];
    int n = 0;
    DWORD start = GetTickCount();
    while (n < droplimit) {
        DWORD spent = GetTickCount() - start;
        if (spent >= dropwindow || WaitForSingleObject(in, dropwindow - spent) != WAIT_OBJECT_0)
            return;
        INPUT_RECORD r;
        DWORD got = 0;
        if (!PeekConsoleInputW(in, &r, 1, &got) || got == 0)
            return;
        bool key = r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown && r.Event.KeyEvent.uChar.UnicodeChar != 0;
        if (key) {
            seen[n].ms = GetTickCount() - start;
            seen[n].ch = r.Event.KeyEvent.uChar.UnicodeChar;
            if (dropped(seen, n + 1) != n + 1)
                return; // it stays for whoever reads next
            n++;
        }
        ReadConsoleInputW(in, &r, 1, &got);
        if (key && r.Event.KeyEvent.uChar.UnicodeChar == 13)
            return;
    }
}

// The first key pressed from now on that carries a character; Ctrl-C is
// one of them, an answer like any other.
int readconsole(HANDLE in, DWORD mode, HANDLE tty)
{
    keyh = in;
    keymode = mode;
    InterlockedExchange(&keyconsole, 1);
    InterlockedExchange(&keyraw, 1);
    SetConsoleMode(in, mode & ~(DWORD)(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT));
    if (tty != INVALID_HANDLE_VALUE && PurgeComm(tty, PURGE_RXCLEAR))
        FlushConsoleInputBuffer(in);
    else
        settle(in);
    int c = -1;
    for (;;) {
        INPUT_RECORD r;
        DWORD n = 0;
        if (!ReadConsoleInputW(in, &r, 1, &n) || n == 0)
            break;
        if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown && r.Event.KeyEvent.uChar.UnicodeChar != 0) {
            c = (unsigned short)r.Event.KeyEvent.uChar.UnicodeChar;
            break;
        }
    }
    if (c >= 0 && c != 13)
        droprest(in);
    if (InterlockedExchange(&keyraw, 0))
        SetConsoleMode(in, mode);
    InterlockedExchange(&keyconsole, 0);
    return c;
}

void echo(int c)
{
    HANDLE h = console_out();
    wchar_t e[3] = {(wchar_t)c, 0, 0};
    DWORD n = 1, w;
    if (h == INVALID_HANDLE_VALUE)
        return;
    if (c < 0x20 || c == 0x7F) {
        e[0] = L'^';
        e[1] = (wchar_t)(c == 0x7F ? L'?' : c + L'@');
        n = 2;
    }
    WriteConsoleW(h, e, n, &w, nullptr);
}

} // namespace

int printf(const char *fmt, ...)
{
    static char text[2 * pathmax + 1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return n;
    emit(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
    outsetup();
    if (outkind == 1) // on the screen each text shows at once
        flush();
    return n;
}

int sprintf(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

// The console, not standard output: a redirected run still clears the
// screen it was started from; without a console there is none to clear.
void clrscr()
{
    HANDLE h = console_out();
    CONSOLE_SCREEN_BUFFER_INFO info;
    DWORD n;
    COORD home = {0, 0};
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info))
        return;
    DWORD cells = (DWORD)info.dwSize.X * (DWORD)info.dwSize.Y;
    FillConsoleOutputCharacterW(h, L' ', cells, home, &n);
    FillConsoleOutputAttribute(h, info.wAttributes, cells, home, &n);
    SetConsoleCursorPosition(h, home);
}

int getche()
{
    // The terminal behind wine's console takes a while to find, and nothing
    // typed meanwhile can be an answer: it is found before the question
    // shows, so that only its flush comes between the question and the key.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    bool have = in != nullptr && in != INVALID_HANDLE_VALUE;
    bool console = have && GetConsoleMode(in, &mode);
    HANDLE tty = console ? terminal(in) : INVALID_HANDLE_VALUE;
    flush();
    if (outfailed) {
        if (tty != INVALID_HANDLE_VALUE)
            CloseHandle(tty);
        return -1;
    }
    InterlockedExchange(&ph, PH_ASK);
    SetConsoleCtrlHandler(on_ctrl, TRUE);
    int c = -1;
    if (console) {
        c = readconsole(in, mode, tty);
    } else if (have && GetFileType(in) != FILE_TYPE_UNKNOWN) {
        // Redirected input, as on DOS: its first byte is the key.
        unsigned char b;
        DWORD n = 0;
        if (ReadFile(in, &b, 1, &n, nullptr) && n == 1)
            c = b;
    } else {
        HANDLE con = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
        if (con != INVALID_HANDLE_VALUE) {
            if (GetConsoleMode(con, &mode))
                c = readconsole(con, mode, INVALID_HANDLE_VALUE);
            CloseHandle(con);
        }
    }
    if (tty != INVALID_HANDLE_VALUE)
        CloseHandle(tty);
    if (InterlockedCompareExchange(&ph, PH_AFTER, PH_ASK) != PH_ASK)
        Sleep(INFINITE); // the handler is ending the run as an answer no
    if (c < 0)
        return -1;
    echo(c);
    // Only ASCII is a letter to the tool; any other character answers no.
    return c < 0x80 ? c : 0xFF;
}

// After a control event stopped the run, it ends the way the system ends a
// program on Ctrl-C, now that the tool has restored and reported.
int finish(int status)
{
    flush();
    if (stopped_by_signal()) {
        SetConsoleCtrlHandler(on_ctrl, FALSE);
        ExitProcess((UINT)STATUS_CONTROL_C_EXIT);
    }
    return outfailed ? 255 : status;
}

} // namespace plat

// Arguments arrive as UTF-16 and go on to the tool as WTF-8, losslessly, so
// that every name the system can hold can be named.
int wmain(int argc, wchar_t *wargv[])
{
    char **argv = static_cast<char **>(calloc((size_t)argc + 1, sizeof *argv));
    if (!argv)
        return 255;
    for (int i = 0; i < argc; i++) {
        size_t n = wcslen(wargv[i]);
        size_t cap = 3 * n + 1;
        argv[i] = static_cast<char *>(malloc(cap));
        if (!argv[i] || plat::win::narrow(wargv[i], n, argv[i], cap) == plat::win::nofit)
            return 255;
    }
    return main(argc, argv);
}
