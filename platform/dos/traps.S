// The two handlers DOS calls on its own: INT 24h on a critical error (a
// write-protected or failing disk, a device not ready) and INT 23h when it
// sees Ctrl-C or Ctrl-Break. Both run in the middle of a DOS call with DS
// and ES pointing anywhere, so they reach the note through CS, which in a
// .COM program is the one segment that holds everything. They keep every
// register DOS expects kept and make no DOS call.
    .code16
    .section .text.traps, "ax"

// Answers Fail, so that the call which met the error returns it to us and
// the screen stays ours. Some errors allow no Fail (AH bit 3 clear) and DOS
// would turn it into Abort, which ends the program with the drive's
// directory still inside the tree; Ignore, where allowed, keeps the run
// alive, and the note stops the walk all the same. DOS before 3.1 knows no
// Fail and says nothing of what is allowed, and always takes Ignore.
    .globl dos_int24
dos_int24:
    orb $1, %cs:dos_hit
    movb $0, %al
    cmpw $0x030a, %cs:crt_dosver
    jb 1f
    movb $3, %al
    testb $0x08, %ah
    jnz 1f
    testb $0x20, %ah
    jz 1f
    movb $0, %al
1:  iretw

// Returning with IRET tells DOS to go on with the call it was in.
    .globl dos_int23
dos_int23:
    orb $2, %cs:dos_hit
    iretw

    .section .note.GNU-stack, "", @progbits
