// SCRDUMP FILE: writes the characters of the 80x25 text screen to FILE, one
// CR LF ended line per row, then a line "CURSOR row column" (from 0). The
// DOSBox tests run it right after treeax to see what a person would have
// seen, which standard output alone cannot tell: the clearing of the screen
// and the echo of the key go to the screen only.

#include "doscall.h"
#include "platdefs.h"

namespace {

constexpr unsigned rows = 25, cols = 80;

// Text mode page 0 lives at B800:0000, outside our segment, as character and
// attribute pairs.
void readscreen(unsigned char *cells)
{
    unsigned si = 0, di = (unsigned)cells, cx = rows * cols * 2;
    asm volatile("pushw %%ds\n\tmovw %w3, %%ds\n\trep movsb\n\tpopw %%ds"
                 : "+S"(si), "+D"(di), "+c"(cx)
                 : "r"(0xB800u)
                 : "memory");
}

} // namespace

int main(int argc, char *argv[])
{
    static unsigned char cells[rows * cols * 2];
    static char text[rows * (cols + 2) + 32];
    char *p = text;

    if (argc != 2) {
        printf("usage: SCRDUMP FILE\n");
        return 1;
    }
    readscreen(cells);
    unsigned pos = dos::int10(0x0300, 0x0000); // page 0: DH row, DL column
    for (unsigned r = 0; r < rows; r++) {
        for (unsigned c = 0; c < cols; c++)
            *p++ = (char)cells[(r * cols + c) * 2];
        *p++ = '\r';
        *p++ = '\n';
    }
    p += sprintf(p, "CURSOR %u %u\r\n", pos >> 8 & 0xFF, pos & 0xFF);

    dos::regs r = {0x3C00, 0, 0, (unsigned)argv[1], 0}; // create, no attributes
    if (dos::int21(r)) {
        printf("SCRDUMP: cannot create %s\n", argv[1]);
        return 1;
    }
    unsigned handle = r.ax & 0xFFFF;
    unsigned n = (unsigned)(p - text);
    bool ok = dos::write(handle, text, n) == n;
    r = {0x3E00, handle, 0, 0, 0};
    dos::int21(r);
    return ok ? 0 : 1;
}
