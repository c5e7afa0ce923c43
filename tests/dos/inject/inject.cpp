// INJECT CLASS N KIND [AH]: stays resident and makes the Nth DOS call of
// CLASS misbehave, for the tests of what treeax does when MS-DOS raises a
// critical error or a break, neither of which DOSBox ever does.
//   CLASS  D: delete, remove directory or set attributes (41h, 3Ah, 4301h)
//          O: a write to standard output (40h on handle 1)
//          U: a step out, change directory to ".." (3Bh)
//   KIND   24: a critical error through INT 24h, at that call and every
//              later one of the class (a disk that became write-protected);
//              AH (hex, default 3D) is what DOS says may be answered
//          23: a break through INT 23h at that call, which then goes on
//          F:  that call fails (error 3)
//          E:  that step out lands in the root instead
// INJECT K WORD: the answer's keyboard read finds WORD typed at once ("!"
// stands for Enter), and takes its first key.
// INJECT R: writes what the resident copy saw and disarms it:
//   "RAISED r AFTER a SEEN s V23 SAME|MOVED V24 SAME|MOVED KEYS k ANSWER n",
//   r the times it raised INT 23h or 24h, a the changes (class D) asked for
//   after the fault, s the calls of the class, whether the 23h and 24h
//   vectors are back to what they were when INJECT was installed, k the keys
//   left in the BIOS keyboard buffer for the next program to read, and n
//   what the INT 24h handler answered last (0 Ignore, 1 Retry, 2 Abort,
//   3 Fail).

#include "doscall.h"
#include "platdefs.h"

extern "C" {
extern const char inj_hook21[], inj_sig[];
extern unsigned char inj_class, inj_kind, inj_ah, inj_answer;
extern unsigned short inj_at, inj_seen, inj_after, inj_raised;
extern unsigned short inj_old21[2], inj_v23[2], inj_v24[2];
extern char inj_word[16];
extern char __bss_end[];
}

namespace {

constexpr unsigned siglen = 7;

// Function 35h: the vector of interrupt n as offset and segment.
void getvec(unsigned n, unsigned short v[2])
{
    unsigned ax = 0x3500 | n, bx, seg;
    asm volatile("int $0x21\n\tmovw %%es, %w1\n\tpushw %%ds\n\tpopw %%es"
                 : "+a"(ax), "=d"(seg), "=b"(bx)
                 :
                 : "memory");
    v[0] = (unsigned short)bx;
    v[1] = (unsigned short)seg;
}

unsigned peekw(unsigned seg, const void *off)
{
    unsigned short w;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(w) : "r"(seg), "r"(off));
    return w;
}

unsigned char peekb(unsigned seg, const void *off)
{
    unsigned char c;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(c) : "r"(seg), "r"(off));
    return c;
}

void pokeb(unsigned seg, void *off, unsigned char c)
{
    asm volatile("movw %w0, %%fs\n\tmovb %2, %%fs:(%1)" : : "r"(seg), "r"(off), "q"(c) : "memory");
}

const char *same(unsigned seg, unsigned n, const unsigned short *saved)
{
    unsigned short now[2];
    getvec(n, now);
    return now[0] == peekw(seg, saved) && now[1] == peekw(seg, saved + 1) ? "SAME" : "MOVED";
}

int report()
{
    unsigned short v[2];
    getvec(0x21, v);
    unsigned seg = v[1];
    bool ours = v[0] == (unsigned)inj_hook21;
    for (unsigned i = 0; ours && i < siglen; i++)
        ours = peekb(seg, inj_sig + i) == (unsigned char)inj_sig[i];
    if (!ours) {
        printf("INJECT is not installed\n");
        return 1;
    }
    unsigned raised = peekw(seg, &inj_raised), after = peekw(seg, &inj_after), seen = peekw(seg, &inj_seen);
    pokeb(seg, &inj_kind, 0); // nothing more of ours may misbehave
    // The BIOS keeps its buffer's head and tail at 40:1Ah and 40:1Ch, and its
    // bounds at 40:80h and 40:82h; a key takes two bytes.
    unsigned head = peekw(0x40, (void *)0x1A), tail = peekw(0x40, (void *)0x1C);
    unsigned size = peekw(0x40, (void *)0x82) - peekw(0x40, (void *)0x80);
    unsigned keys = (tail + size - head) % size / 2;
    printf("RAISED %u AFTER %u SEEN %u V23 %s V24 %s KEYS %u ANSWER %u\n", raised, after, seen,
           same(seg, 0x23, inj_v23), same(seg, 0x24, inj_v24), keys, peekb(seg, &inj_answer));
    return 0;
}

unsigned number(const char *s, unsigned base)
{
    unsigned v = 0;
    for (; *s != 0; s++) {
        unsigned c = (unsigned)toupper(*s);
        v = v * base + (c >= 'A' ? c - 'A' + 10 : c - '0');
    }
    return v;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && toupper(argv[1][0]) == 'R')
        return report();
    bool typing = argc == 3 && toupper(argv[1][0]) == 'K' && strlen(argv[2]) < sizeof inj_word;
    if (argc != 4 && argc != 5 && !typing) {
        printf("usage: INJECT D|O|U N 24|23|F|E [AH], INJECT K WORD or INJECT R\n");
        return 1;
    }
    inj_class = (unsigned char)toupper(argv[1][0]);
    if (typing) {
        for (unsigned i = 0; argv[2][i] != 0; i++)
            inj_word[i] = argv[2][i] == '!' ? '\r' : argv[2][i];
    }
    inj_at = (unsigned short)number(argv[2], 10);
    inj_ah = (unsigned char)(argc == 5 ? number(argv[4], 16) : 0x3D);
    getvec(0x21, inj_old21);
    getvec(0x23, inj_v23);
    getvec(0x24, inj_v24);
    const char *k = typing ? "K" : argv[3];
    inj_kind = (unsigned char)(k[0] >= '0' && k[0] <= '9' ? number(k, 10) : toupper(k[0]));
    dos::named(0x2521, inj_hook21);
    // Stay resident with everything up to the end of the data; the stack
    // above it is not needed once the hook runs on its callers' stacks.
    unsigned paras = ((unsigned)__bss_end + 15) / 16;
    dos::regs r = {0x3100, 0, 0, paras, 0};
    dos::int21(r);
    return 1;
}
