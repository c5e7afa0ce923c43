// The resident part of INJECT.COM: an INT 21h hook that makes the Nth call
// of one class misbehave as MS-DOS would on a failing disk or a Ctrl-Break,
// which DOSBox never does by itself. It runs on the caller's stack with the
// caller's DS, so its own data is reached through CS.
    .code16
    .section .text.hook, "ax"

    .globl inj_hook21
inj_hook21:
    cmpb $0, %cs:inj_kind
    je chain
    cmpb $'K', %cs:inj_class
    je typing
    cmpb $0, %cs:inj_fired
    je 1f
    call isdel
    jnc 1f
    incw %cs:inj_after          // a change asked for after the fault
1:  call isclass
    jnc chain
    incw %cs:inj_seen
    push %ax
    movw %cs:inj_seen, %ax
    cmpw %cs:inj_at, %ax
    pop %ax
    jb chain
    je 2f
    cmpb $24, %cs:inj_kind      // a write-protected disk goes on failing
    je crit
    jmp chain
2:  movb $1, %cs:inj_fired
    cmpb $23, %cs:inj_kind
    je brk
    cmpb $24, %cs:inj_kind
    je crit
    cmpb $'F', %cs:inj_kind
    je fail
    // 'E': the step out lands in the root instead of the parent.
    push %ds
    push %dx
    push %cs
    pop %ds
    movw $inj_root, %dx
    pushf
    lcall *%cs:inj_old21
    pop %dx
    pop %ds
    sti
    retf $2

// What DOS does on a break: call INT 23h; a handler that returns with IRET
// (SP as it was) or with RETF and carry clear lets the call go on, one that
// returns with carry set has the program ended.
brk:
    incw %cs:inj_raised
    movw %sp, %cs:inj_sp
    int $0x23
    cmpw %sp, %cs:inj_sp
    je chain
    popf
    jnc chain
    movw $0x4C00, %ax
    jmp chain

// What DOS does on a write-protected disk: call INT 24h with the error in
// DI, the drive in AL and what may be answered in AH, then act on AL.
crit:
    incw %cs:inj_raised
    cmpw $50, %cs:inj_raised
    ja abort                    // a handler that retries for ever
    push %ax
    push %bp
    push %si
    push %di
    movb %cs:inj_ah, %ah
    movb $3, %al                // drive D:
    xorw %di, %di               // write-protected
    xorw %bp, %bp
    xorw %si, %si
    int $0x24
    movb %al, %cs:inj_answer
    pop %di
    pop %si
    pop %bp
    pop %ax
    cmpb $3, %cs:inj_answer
    je fail83
    cmpb $1, %cs:inj_answer
    je crit
    cmpb $0, %cs:inj_answer
    je ignore
abort:
    movw $0x4C00, %ax           // Abort: DOS ends the program
    jmp chain
fail83:
    movw $83, %ax               // "fail on INT 24h"
    sti
    stc
    retf $2
ignore:
    sti
    clc
    retf $2
fail:
    movw $3, %ax                // path not found
    sti
    stc
    retf $2

chain:
    ljmp *%cs:inj_old21

// The first keyboard read of the answer (0Ch then 07h): the word goes into
// the BIOS buffer as if typed at once, and the read takes its first key,
// leaving the rest where COMMAND.COM would read it once the program ends.
typing:
    cmpw $0x0C07, %ax
    jne chain
    cmpb $0, %cs:inj_fired
    jne chain
    movb $1, %cs:inj_fired
    push %cx
    push %si
    movw $inj_word, %si
3:  movzbw %cs:(%si), %cx
    jcxz 4f
    movb $0x05, %ah             // store a keystroke, scan code 0
    int $0x16
    incw %si
    jmp 3b
4:  pop %si
    pop %cx
    movw $0x0700, %ax
    jmp chain

// Each of these sets carry when the call is of its class, and keeps every
// register.
isclass:
    cmpb $'D', %cs:inj_class
    je isdel
    cmpb $'O', %cs:inj_class
    je isout
    cmpb $'U', %cs:inj_class
    je isup
    jmp no
// Calls that change the disk: delete, remove directory, set attributes.
isdel:
    cmpb $0x41, %ah
    je yes
    cmpb $0x3A, %ah
    je yes
    cmpw $0x4301, %ax
    je yes
    jmp no
// Writes to standard output.
isout:
    cmpb $0x40, %ah
    jne no
    cmpw $1, %bx
    jne no
    jmp yes
// Steps out: change directory to "..".
isup:
    cmpb $0x3B, %ah
    jne no
    push %si
    movw %dx, %si
    cmpw $0x2E2E, (%si)
    jne 1f
    cmpb $0, 2(%si)
1:  pop %si
    jne no
yes:
    stc
    ret
no:
    clc
    ret

    .section .data.hook, "aw"
    .globl inj_sig, inj_class, inj_kind, inj_ah, inj_answer, inj_at, inj_seen, inj_after, inj_raised
    .globl inj_old21, inj_v23, inj_v24, inj_word
inj_sig:    .ascii "INJECT1"
inj_class:  .byte 0
inj_kind:   .byte 0             // 0: disarmed
inj_ah:     .byte 0
inj_fired:  .byte 0
inj_answer: .byte 0
inj_root:   .asciz "\\"
    .p2align 1
inj_at:     .word 0
inj_seen:   .word 0
inj_after:  .word 0
inj_raised: .word 0
inj_sp:     .word 0
inj_old21:  .word 0, 0          // offset, segment
inj_v23:    .word 0, 0          // the vectors when INJECT was installed
inj_v24:    .word 0, 0
inj_word:   .fill 16, 1, 0      // class K: the keys, zero-terminated

    .section .note.GNU-stack, "", @progbits
