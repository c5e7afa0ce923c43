/* Lays out a tiny-model .COM image: DOS loads the file at offset 100h of one
   segment that holds code, data and stack alike, and jumps to its first
   byte. So the startup code must come first and every address the program
   uses must stay below 64 KiB. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x100;

    .text : {
        KEEP(*(.startup))
        *(.text .text.*)
    }

    .rodata : {
        *(.rodata .rodata.*)
    }

    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    }

    .data : {
        *(.data .data.*)
    }

    /* Not stored in the file: the startup code zeroes it. */
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        __bss_end = .;
    }

    /* Code built without -fpic needs neither, but ld makes them anyway. */
    .got : {
        *(.got) *(.got.plt) *(.igot.plt) *(.iplt)
    }
    .rel.dyn : {
        *(.rel.*)
    }

    /* Nothing here ever runs destructors or unwinds. */
    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
    }
}

/* The segment of the environment, a word in the PSP at offset 0. */
crt_envseg = 0x2C;

ASSERT(SIZEOF(.got) == 0 && SIZEOF(.rel.dyn) == 0, "position-dependent code only")
/* The stack grows down from the top of the block DOS gave us, towards the
   end of the data. The startup code refuses to run in a block with less
   than __stack_min bytes for it; the remover refuses to go deeper once less
   than a quarter of that is left (dos.cpp). */
__stack_min = 4096;
__mem_min = __bss_end + __stack_min;
ASSERT(__mem_min <= 0x10000, "program and its data leave no room for the stack")
