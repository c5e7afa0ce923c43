// The small C runtime of the DOS build: what the startup code needs before
// main, and the C library functions the programs call. Only as much of each
// function as these programs use: printf knows %s, %c, %d, %u, %x and %%,
// without widths or flags.

#include <stdarg.h>

#include "doscall.h"
#include "platdefs.h"

extern "C" {

// Filled by the startup code before anything touches the disk transfer area.
unsigned char crt_tail[128];
// 126 characters of tail give at most 63 words, plus the program and the null.
char *crt_argv[65];

// A word of the PSP, placed by the linker script.
extern const unsigned short crt_envseg;

typedef void (*ctor)();
extern ctor __init_array_start[], __init_array_end[];

// The program's own path, which DOS 3 and later put behind the environment.
static char progname[80];

// Set once any text for standard output did not get there whole: an error
// from function 40h (a critical error answered Fail, a closed handle) or a
// short count, which is how DOS reports a full disk.
bool crt_lost;

// The DOS version, major in the high byte, as function 30h gave it to the
// startup code.
unsigned short crt_dosver;

} // extern "C"

namespace {

unsigned char peek(unsigned seg, unsigned off)
{
    unsigned char c;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(c) : "r"(seg), "r"(off));
    return c;
}

// The environment is a list of NUL-terminated strings closed by an empty one,
// then a count word and the full name the program was started by.
void findname()
{
    unsigned seg = crt_envseg;
    unsigned off = 0;
    unsigned i;

    if (seg == 0)
        return;
    while (off < 0x7FF0 && (peek(seg, off) != 0 || peek(seg, off + 1) != 0))
        off++;
    if (off >= 0x7FF0 || peek(seg, off + 2) == 0)
        return;
    off += 4;
    for (i = 0; i < sizeof progname - 1; i++)
        if ((progname[i] = (char)peek(seg, off + i)) == 0)
            break;
}

bool blank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

extern "C" int crt_init()
{
    int argc = 1;
    unsigned len = crt_tail[0];
    unsigned i;

    for (ctor *c = __init_array_start; c != __init_array_end; c++)
        (*c)();

    findname();
    crt_argv[0] = progname;
    // DOS passes at most 126 characters and ends them with a CR, which the
    // length does not count; a bad length must not run past the buffer.
    if (len > 126)
        len = 126;
    unsigned char *s = crt_tail + 1;
    s[len] = 0;
    for (i = 0; i < len; i++)
        if (s[i] == '\r')
            s[i] = 0;
    for (i = 0; i < len;) {
        while (i < len && blank(s[i]))
            s[i++] = 0;
        if (i >= len || s[i] == 0)
            break;
        crt_argv[argc++] = (char *)s + i;
        while (i < len && s[i] != 0 && !blank(s[i]))
            i++;
    }
    crt_argv[argc] = nullptr;
    return argc;
}

namespace {

// Where formatted text goes: a caller's string as it is, or standard output,
// gathered in a small buffer with every LF written as CR LF, because the
// console needs both and a redirected file is expected to have both.
struct out {
    char *p;
    char *start;
    bool console;
    int count;
};

constexpr unsigned chunk = 128;

void flush(out &o)
{
    unsigned n = (unsigned)(o.p - o.start);
    if (o.console && n != 0 && dos::write(1, o.start, n) != n)
        crt_lost = true;
    o.p = o.start;
}

void put(out &o, char c)
{
    o.count++;
    if (o.console) {
        if ((unsigned)(o.p - o.start) >= chunk - 1)
            flush(o);
        if (c == '\n')
            *o.p++ = '\r';
    }
    *o.p++ = c;
}

void number(out &o, unsigned v, unsigned base)
{
    char digits[10];
    int n = 0;

    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0);
    while (n > 0)
        put(o, digits[--n]);
}

void format(out &o, const char *f, va_list ap)
{
    for (; *f != 0; f++) {
        if (*f != '%') {
            put(o, *f);
            continue;
        }
        switch (*++f) {
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (s == nullptr)
                s = "(null)";
            while (*s != 0)
                put(o, *s++);
            break;
        }
        case 'c':
            put(o, (char)va_arg(ap, int));
            break;
        case 'd': {
            int v = va_arg(ap, int);
            if (v < 0) {
                put(o, '-');
                number(o, 0u - (unsigned)v, 10);
            } else {
                number(o, (unsigned)v, 10);
            }
            break;
        }
        case 'u':
            number(o, va_arg(ap, unsigned), 10);
            break;
        case 'x':
            number(o, va_arg(ap, unsigned), 16);
            break;
        case 0: // a lone % at the end
            return;
        default: // unknown: shown as written, '%' included
            if (*f != '%')
                put(o, '%');
            put(o, *f);
            break;
        }
    }
}

} // namespace

extern "C" {

int printf(const char *fmt, ...)
{
    char buf[chunk];
    out o = {buf, buf, true, 0};
    va_list ap;

    va_start(ap, fmt);
    format(o, fmt, ap);
    va_end(ap);
    flush(o);
    return o.count;
}

int sprintf(char *buf, const char *fmt, ...)
{
    out o = {buf, buf, false, 0};
    va_list ap;

    va_start(ap, fmt);
    format(o, fmt, ap);
    va_end(ap);
    *o.p = 0;
    return o.count;
}

char *strcpy(char *dst, const char *src)
{
    char *d = dst;

    while ((*d++ = *src++) != 0)
        ;
    return dst;
}

size_t strlen(const char *s)
{
    const char *p = s;

    while (*p != 0)
        p++;
    return (size_t)(p - s);
}

int strcmp(const char *a, const char *b)
{
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    return (int)(unsigned char)*a - (int)(unsigned char)*b;
}

int toupper(int c)
{
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// The compiler may call these for copies and clears of its own even in a
// freestanding build. String instructions keep them short; ES = DS here.
void *memcpy(void *dst, const void *src, size_t n)
{
    void *d = dst;
    asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    if ((const char *)src >= (char *)dst)
        return memcpy(dst, src, n);
    char *d = (char *)dst + n;
    const char *s = (const char *)src + n;
    while (n-- > 0)
        *--d = *--s;
    return dst;
}

void *memset(void *dst, int c, size_t n)
{
    void *d = dst;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;

    for (; n > 0; n--, p++, q++)
        if (*p != *q)
            return *p - *q;
    return 0;
}

} // extern "C"
