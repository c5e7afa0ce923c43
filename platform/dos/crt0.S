// Entry point of a .COM program. DOS has set CS, DS, ES and SS to the
// segment of the program segment prefix (PSP), SP near the top of that
// segment, and jumps here, offset 100h. The compiled code is 16-bit code
// with 32-bit operands (.code16gcc), so calls push 32-bit return addresses.
    .code16gcc
    .section .startup, "ax"
    .globl _start
_start:
    cld
    // The compiler addresses the stack through ESP; DOS only set SP, and
    // the upper half holds whatever was there before.
    movzwl %sp, %esp

    // DOS leaves the memory past the file as it found it.
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb

    // The command tail at PSP:80h is also the default disk transfer area,
    // so the first find would overwrite it: take a copy before anything
    // can call DOS.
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

    .section .note.GNU-stack, "", @progbits
