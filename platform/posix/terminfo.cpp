// A reader of compiled terminal descriptions, for the handful of
// capabilities the screen and the progress line need. The terminal library
// would cost the run more memory than the rest of the backend, loaded even
// when there is no terminal at all; what it is used for here is a search
// along a few directories, one small file and a string or two from it.
//
// TERM and the directories named in the environment are the caller's, so
// everything read is distrusted: the name can only reach a file inside a
// database directory, a file is read up to the format's own limit, and a
// description with any offset or count out of bounds is no description.

#include "terminfo.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {
namespace posix {

namespace {

constexpr int magic16 = 0432;  // numbers of 16 bits
constexpr int magic32 = 01036; // numbers of 32 bits
constexpr size_t max16 = 4096; // the legacy format's limit on a whole entry
constexpr size_t max_name = 512;

// The system's own places, in the order Debian's terminal library looks
// (its compiled-in default first, which an empty TERMINFO_DIRS entry also
// stands for).
const char default_dir[] = "/etc/terminfo";
const char *const system_dirs[] = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};

int le16(const unsigned char *p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }

long le32(const unsigned char *p)
{
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                 static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(v);
}

// The whole of a regular file, if it is no larger than any description may
// be. Never waits on a FIFO or a device put where a description should be.
bool read_entry(const char *path, unsigned char *buf, size_t *len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    size_t n = 0;
    while (ok) {
        unsigned char extra;
        // One byte past the limit tells a file that is too large.
        ssize_t r = n < tinfo_max ? read(fd, buf + n, tinfo_max - n) : read(fd, &extra, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (r > 0 && n == tinfo_max))
            ok = false;
        if (r <= 0)
            break;
        n += static_cast<size_t>(r);
    }
    close(fd);
    *len = n;
    return ok;
}

// The description of term in one database directory: under its first
// letter, or under that letter in hexadecimal (where file names are not
// case-sensitive).
bool from_dir(const char *dir, size_t dirlen, const char *term, unsigned char *buf, tinfo *t)
{
    if (dirlen == 0)
        return false;
    char path[PATH_MAX];
    for (int hex = 0; hex < 2; hex++) {
        unsigned char first = static_cast<unsigned char>(term[0]);
        int n = hex ? snprintf(path, sizeof path, "%.*s/%02x/%s", static_cast<int>(dirlen), dir, first, term)
                    : snprintf(path, sizeof path, "%.*s/%c/%s", static_cast<int>(dirlen), dir, first, term);
        size_t len;
        if (n > 0 && static_cast<size_t>(n) < sizeof path && read_entry(path, buf, &len) && tinfo_parse(buf, len, t))
            return true;
    }
    return false;
}

bool search(const char *term, const tinfo_env &env, unsigned char *buf, tinfo *t)
{
    if (env.terminfo && *env.terminfo && from_dir(env.terminfo, strlen(env.terminfo), term, buf, t))
        return true;
    if (env.home && *env.home) {
        char own[PATH_MAX];
        int n = snprintf(own, sizeof own, "%s/.terminfo", env.home);
        if (n > 0 && static_cast<size_t>(n) < sizeof own && from_dir(own, static_cast<size_t>(n), term, buf, t))
            return true;
    }
    if (env.dirs) {
        for (const char *p = env.dirs;;) {
            const char *end = strchr(p, ':');
            size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
            if (n == 0 ? from_dir(default_dir, sizeof default_dir - 1, term, buf, t) : from_dir(p, n, term, buf, t))
                return true;
            if (!end)
                break;
            p = end + 1;
        }
    }
    for (const char *dir : system_dirs)
        if (from_dir(dir, strlen(dir), term, buf, t))
            return true;
    return false;
}

// The output of tinfo_put and tinfo_param: bytes up to a limit, and whether
// any did not fit.
struct sink {
    char *out;
    size_t size, len;
    bool full;
    void put(char c)
    {
        if (len < size)
            out[len++] = c;
        else
            full = true;
    }
    size_t result() const { return full ? static_cast<size_t>(-1) : len; }
};

// Arithmetic as the terminal library's, on C ints that wrap.
int wrap(unsigned v) { return static_cast<int>(v); }

// The operators that take two numbers off the stack, a pushed before b.
int binary(char op, int a, int b)
{
    unsigned ua = static_cast<unsigned>(a), ub = static_cast<unsigned>(b);
    switch (op) {
    case '+':
        return wrap(ua + ub);
    case '-':
        return wrap(ua - ub);
    case '*':
        return wrap(ua * ub);
    case '/':
    case 'm':
        // Division by zero gives zero, as the library has it; by -1 it is
        // negation, which wraps for the most negative number.
        if (b == 0 || (b == -1 && op == 'm'))
            return 0;
        if (b == -1)
            return wrap(0u - ua);
        return op == '/' ? a / b : a % b;
    case '&':
        return a & b;
    case '|':
        return a | b;
    case '^':
        return a ^ b;
    case '=':
        return a == b;
    case '<':
        return a < b;
    case '>':
        return a > b;
    case 'A':
        return a && b;
    default: // 'O'
        return a || b;
    }
}

// From just after a %t (else_too) or a %e, to the %e or %; that ends it at
// the same depth, or to the end of the string: where that one stands.
const char *skip(const char *s, bool else_too)
{
    for (int level = 0; *s; s++) {
        if (*s != '%')
            continue;
        s++;
        if (*s == '?')
            level++;
        else if (*s == ';' && level-- == 0)
            return s;
        else if (*s == 'e' && else_too && level == 0)
            return s;
        if (!*s)
            break;
    }
    return s;
}

} // namespace

bool tinfo_parse(const unsigned char *p, size_t n, tinfo *t)
{
    if (n < 12)
        return false;
    int magic = le16(p);
    size_t numsize = magic == magic16 ? 2 : magic == magic32 ? 4 : 0;
    if (numsize == 0 || n > (magic == magic16 ? max16 : tinfo_max))
        return false;
    int names = le16(p + 2), nbools = le16(p + 4), nnums = le16(p + 6), nstrs = le16(p + 8), tablelen = le16(p + 10);
    if (names <= 0 || nbools < 0 || nnums < 0 || nstrs < 0 || tablelen < 0)
        return false;
    // Each count is below 2^15: no sum here comes near overflowing.
    size_t at = 12 + static_cast<size_t>(names);
    if (at > n || p[at - 1] != 0)
        return false;
    t->data = p;
    t->bools = at;
    t->nbools = static_cast<size_t>(nbools);
    at += t->nbools;
    // Numbers start on an even byte.
    at += at & 1;
    t->nums = at;
    t->nnums = static_cast<size_t>(nnums);
    t->numsize = numsize;
    at += t->nnums * numsize;
    t->offs = at;
    t->nstrs = static_cast<size_t>(nstrs);
    at += t->nstrs * 2;
    t->table = at;
    t->tablelen = static_cast<size_t>(tablelen);
    at += t->tablelen;
    if (at > n)
        return false;
    // Every string present lies in the table and ends there. What follows
    // the table (user-defined capabilities) is never read.
    for (size_t i = 0; i < t->nstrs; i++) {
        int off = le16(p + t->offs + 2 * i);
        if (off == -1 || off == -2)
            continue;
        if (off < 0 || static_cast<size_t>(off) >= t->tablelen ||
            !memchr(p + t->table + off, 0, t->tablelen - static_cast<size_t>(off)))
            return false;
    }
    return true;
}

bool tinfo_flag(const tinfo &t, size_t i) { return i < t.nbools && t.data[t.bools + i] == 1; }

long tinfo_num(const tinfo &t, size_t i)
{
    if (i >= t.nnums)
        return -1;
    const unsigned char *p = t.data + t.nums + i * t.numsize;
    long v = t.numsize == 2 ? le16(p) : le32(p);
    return v < 0 ? -1 : v;
}

const char *tinfo_str(const tinfo &t, size_t i)
{
    if (i >= t.nstrs)
        return nullptr;
    int off = le16(t.data + t.offs + 2 * i);
    if (off < 0)
        return nullptr;
    return reinterpret_cast<const char *>(t.data + t.table + off);
}

bool tinfo_name_ok(const char *name)
{
    // Without a slash the name is one component of a path; "." and ".." are
    // the only ones that lead out of the directory they are in. A colon
    // would split a list of directories.
    size_t n = strlen(name);
    return n > 0 && n <= max_name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/') &&
           !strchr(name, ':');
}

tinfo_env tinfo_env_now()
{
    // A run with privileges it was given does not read descriptions from
    // places its caller names.
    return {secure_getenv("TERMINFO"), secure_getenv("HOME"), secure_getenv("TERMINFO_DIRS")};
}

bool tinfo_load(const char *term, const tinfo_env &env, unsigned char *buf, tinfo *t)
{
    if (!term || !tinfo_name_ok(term) || !search(term, env, buf, t))
        return false;
    // The library sets up no terminal from these: a generic name such as
    // "unknown" or "network", and a printing terminal.
    return !tinfo_flag(*t, tinfo_gn) && !tinfo_flag(*t, tinfo_hc);
}

size_t tinfo_put(const char *s, char *out, size_t size)
{
    // $<n> asks for n milliseconds of delay after what came before, which a
    // terminal of a given line speed is sent as pad characters. An emulator
    // on a pseudo-terminal, or a console, has no line speed and needs no
    // delay: the terminal library sends none either when it knows of no
    // speed. So all padding is dropped, the mandatory $<n/> too, and no
    // sleep is taken for it. What does not have the form of padding is
    // text, as the library takes it.
    sink o{out, size, 0, false};
    while (*s) {
        if (*s != '$') {
            o.put(*s);
        } else if (*++s != '<') {
            o.put('$');
            if (*s)
                o.put(*s);
        } else {
            s++;
            if ((!isdigit(static_cast<unsigned char>(*s)) && *s != '.') || !strchr(s, '>')) {
                o.put('$');
                o.put('<');
                continue;
            }
            while (isdigit(static_cast<unsigned char>(*s)))
                s++;
            if (*s == '.')
                for (s++; isdigit(static_cast<unsigned char>(*s)); s++) {
                }
            while (*s == '*' || *s == '/')
                s++;
            // s is at the closing '>', which the step below passes over; the
            // library passes over whatever else stands there just the same.
        }
        if (!*s)
            break;
        s++;
    }
    return o.result();
}

size_t tinfo_param(const char *s, long p1, char *text, size_t size)
{
    // The parameter language on numbers: parameters, constants, variables,
    // arithmetic, logic, conditions and printf's integer conversions. String
    // parameters are not: nothing here passes one.
    int param[9] = {wrap(static_cast<unsigned>(p1)), 0, 0, 0, 0, 0, 0, 0, 0};
    int stack[20];
    size_t depth = 0;
    char buf[512];
    sink o{buf, sizeof buf - 1, 0, false};
    auto push = [&](int v) {
        if (depth == sizeof stack / sizeof *stack)
            return false;
        stack[depth++] = v;
        return true;
    };
    auto pop = [&]() { return depth > 0 ? stack[--depth] : 0; };
    // Variables: a to z for this string, A to Z the library keeps between
    // strings; this backend evaluates one string once.
    int dynamic[26] = {}, fixed[26] = {};
    bool fail = false;
    // A string without a %p takes its parameters from the stack, as termcap
    // did: not done here.
    if (!strstr(s, "%p"))
        for (const char *c = strchr(s, '%'); c; c = strchr(c + 2, '%'))
            if (c[1] != '%') {
                fail = true;
                break;
            }
    // A failure may leave s on the terminating NUL, which the step passes:
    // it is looked at before s is.
    for (; !fail && !o.full && *s; s++) {
        if (*s != '%') {
            o.put(*s);
            continue;
        }
        char fmt[16];
        size_t f = 0;
        fmt[f++] = '%';
        s++;
        // %[[:]flags][width[.precision]]conversion; the colon lets a flag be
        // -, an operator without it. A + stays the operator even there, as
        // the library has it.
        const char *flags = "# ";
        if (*s == ':') {
            flags = "-# ";
            s++;
        }
        while (*s && strchr(flags, *s) && f < 6)
            fmt[f++] = *s++;
        for (int part = 0; part < 2; part++) {
            if (part == 1 && *s == '.')
                fmt[f++] = *s++;
            for (int digits = 0; isdigit(static_cast<unsigned char>(*s)); digits++) {
                if (digits == 2) {
                    fail = true;
                    break;
                }
                fmt[f++] = *s++;
            }
        }
        if (fail)
            break;
        int a, b;
        switch (*s) {
        case '%':
            o.put('%');
            break;
        case 'd':
        case 'o':
        case 'x':
        case 'X': {
            fmt[f++] = *s;
            fmt[f] = 0;
            char num[64];
            int n = snprintf(num, sizeof num, fmt, pop());
            if (n < 0 || static_cast<size_t>(n) >= sizeof num)
                fail = true;
            for (int i = 0; !fail && i < n; i++)
                o.put(num[i]);
            break;
        }
        case 'c': {
            // A NUL would end the string: the library sends 0200 instead
            // (of a zero; what only becomes one as a char still ends it).
            int v = pop();
            o.put(v == 0 ? '\200' : static_cast<char>(v));
            break;
        }
        case 'p':
            s++;
            if (*s < '1' || *s > '9' || !push(param[*s - '1']))
                fail = true;
            break;
        case '\'':
            if (!s[1] || s[2] != '\'' || !push(static_cast<unsigned char>(s[1])))
                fail = true;
            else
                s += 2;
            break;
        case '{': {
            unsigned v = 0;
            for (s++; isdigit(static_cast<unsigned char>(*s)); s++)
                v = v * 10 + static_cast<unsigned>(*s - '0');
            if (*s != '}' || !push(wrap(v)))
                fail = true;
            break;
        }
        case 'i':
            param[0] = wrap(static_cast<unsigned>(param[0]) + 1);
            param[1] = wrap(static_cast<unsigned>(param[1]) + 1);
            break;
        case '+':
        case '-':
        case '*':
        case '/':
        case 'm':
        case '&':
        case '|':
        case '^':
        case '=':
        case '<':
        case '>':
        case 'A':
        case 'O':
            b = pop();
            a = pop();
            push(binary(*s, a, b));
            break;
        case '!':
            push(!pop());
            break;
        case '~':
            push(~pop());
            break;
        case 'P':
        case 'g': {
            char op = *s++;
            int *var = *s >= 'a' && *s <= 'z'   ? &dynamic[*s - 'a']
                       : *s >= 'A' && *s <= 'Z' ? &fixed[*s - 'A']
                                                : nullptr;
            if (!var)
                fail = true;
            else if (op == 'P')
                *var = pop();
            else
                fail = !push(*var);
            break;
        }
        case '?':
        case ';':
            break;
        case 't':
            // A false condition goes on after its %e or %; (nested ones
            // passed over whole); a true one at once.
            if (pop() == 0)
                s = skip(s + 1, true);
            break;
        case 'e':
            // Reached at the end of a part that was taken: the rest of the
            // condition is passed over.
            s = skip(s + 1, false);
            break;
        default:
            fail = true;
        }
        // What was passed over may have ended the string.
        if (!*s)
            break;
    }
    if (fail || o.full)
        return static_cast<size_t>(-1);
    buf[o.len] = 0;
    return tinfo_put(buf, text, size);
}

size_t clear_sequence(const char *term, const tinfo_env &env, char *out, size_t size)
{
    if (!term || !*term)
        return 0;
    unsigned char buf[tinfo_max];
    tinfo t;
    if (tinfo_load(term, env, buf, &t)) {
        const char *s = tinfo_str(t, tinfo_clear);
        size_t n = s ? tinfo_put(s, out, size) : 0;
        // A clear too long to send whole is not sent in part.
        return n == static_cast<size_t>(-1) ? 0 : n;
    }
    if (strcmp(term, "dumb") == 0)
        return 0;
    // No description of this terminal: nearly every one speaks ANSI.
    static const char ansi[] = "\033[H\033[2J";
    if (size < sizeof ansi - 1)
        return 0;
    memcpy(out, ansi, sizeof ansi - 1);
    return sizeof ansi - 1;
}

} // namespace posix
} // namespace plat
