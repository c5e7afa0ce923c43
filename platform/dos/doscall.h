// The system calls of the DOS build. Everything runs in one 64 KiB segment
// with DS = ES = SS, so a pointer's value is already the offset DOS wants in
// DX, SI or DI; its upper half is zero.
#ifndef TREEAX_DOSCALL_H
#define TREEAX_DOSCALL_H

// The runtime notes here that some text for standard output was lost.
extern "C" bool crt_lost;

namespace dos {

// What goes into INT 21h and what comes back: the functions used here return
// their results in AX and CX, and failure as the carry flag.
struct regs {
    unsigned ax, bx, cx, dx, si;
};

inline bool int21(regs &r)
{
    bool failed;
    asm volatile("int $0x21"
                 : "=@ccc"(failed), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si)
                 :
                 : "memory");
    return failed;
}

// A call that takes a name (or buffer) in DS:DX and returns only success.
inline int named(unsigned ax, const void *p)
{
    regs r = {ax, 0, 0, (unsigned)p, 0};
    return int21(r) ? -1 : 0;
}

inline unsigned write(unsigned handle, const void *p, unsigned n)
{
    regs r = {0x4000, handle, n, (unsigned)p, 0};
    return int21(r) ? 0 : r.ax & 0xFFFF;
}

// Function 60h: the name DOS itself makes of a path (drive, absolute, upper
// case, each component cut to 8.3), into a buffer of 128 bytes.
inline int truename(const char *in, char *out)
{
    bool failed;
    unsigned ax = 0x6000;
    asm volatile("int $0x21" : "=@ccc"(failed), "+a"(ax) : "S"(in), "D"(out) : "memory");
    return failed ? -1 : 0;
}

// The current drive, 0 for A.
inline unsigned drive()
{
    regs r = {0x1900, 0, 0, 0, 0};
    int21(r);
    return r.ax & 0xFF;
}

// Video BIOS. Some BIOSes lose BP in their scroll and teletype code, so it is
// saved here rather than trusted.
inline unsigned int10(unsigned ax, unsigned bx, unsigned cx = 0, unsigned dx = 0)
{
    asm volatile("push %%ebp\n\tint $0x10\n\tpop %%ebp"
                 : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx)
                 :
                 : "memory");
    return dx;
}

} // namespace dos

#endif
