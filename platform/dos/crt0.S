// Entry point of a .COM program. DOS has set CS, DS, ES and SS to the
// segment of the program segment prefix (PSP), SP near the top of that
// segment, and jumps here, offset 100h. The compiled code is 16-bit code
// with 32-bit operands (.code16gcc), so calls push 32-bit return addresses.
    .code16gcc
    .section .startup, "ax"
    .globl _start
_start:
    cld

    // DOS gives a .COM program the largest free block, which may be less
    // than the whole segment (memory taken below by LOADFIX or a resident
    // program, or one resident above), and still sets SP near 64 KiB; past
    // the block's end lie the next program or DOS's own memory chain. The
    // word at PSP:2 is the first segment past the block. The data and a
    // stack of __stack_min bytes must fit in it, or nothing of ours is
    // written; and no push may reach past it, so the stack moves down
    // before the first one.
    xorw %si, %si           // 0: the block is large enough
    movw 2, %ax
    movw %cs, %dx
    subw %dx, %ax           // paragraphs from the PSP to the block's end
    cmpw $0x1000, %ax
    jae 1f                  // a whole segment: DOS's own SP stands
    shlw $4, %ax
    cmpw $__mem_min, %ax
    jb 2f
    movw %ax, %sp           // the top of the block
    jmp 1f
2:  incw %si
    // Too small even for the data: the tail of the PSP (80h to FFh), ours
    // and no longer needed, is stack enough for the refusal.
    movw $0x100, %sp
1:
    // Function 30h: AL is the major version, 0 on DOS 1. It clobbers BX
    // and CX, not SI; function 09h clobbers AL alone.
    movw $0x3000, %ax
    int $0x21
    movw %ax, %bp           // kept for crt_dosver
    cmpb $3, %al
    jae 3f
    movb %al, %bl
    movw $crt_olddos, %dx
    movb $9, %ah            // there since DOS 1, and redirected since DOS 2
    int $0x21
    testb %bl, %bl
    jnz 4f
    int $0x20               // DOS 1 ends a program only so, with no status
3:  testw %si, %si
    jz 5f
    movw $crt_nomem, %dx
    movb $9, %ah
    int $0x21
4:  movw $0x4cff, %ax
    int $0x21
5:
    // The compiler addresses the stack through ESP; DOS only set SP, and
    // the upper half holds whatever was there before.
    movzwl %sp, %esp

    // DOS leaves the memory past the file as it found it.
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    movw %bp, %ax
    xchgb %al, %ah          // major first, so that versions compare as words
    movw %ax, crt_dosver

    // The command tail at PSP:80h is also the default disk transfer area,
    // so the first find would overwrite it: take a copy before the program
    // itself runs (functions 30h and 09h above leave it alone).
    movw $0x80, %si
    movw $crt_tail, %di
    movw $128, %cx
    rep movsb

    call crt_init           // constructors, then argv; returns argc
    pushl $crt_argv
    pushl %eax
    call main
    movb $0x4c, %ah         // AL already holds main's result
    int $0x21

crt_olddos:
    .ascii "\r\n This program needs MS-DOS 3.0 or later\r\n\r\n$"
crt_nomem:
    .ascii "\r\n Not enough memory for this program\r\n\r\n$"

    .section .note.GNU-stack, "", @progbits
