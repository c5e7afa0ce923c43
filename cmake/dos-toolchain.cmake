# Builds real-mode MS-DOS .COM programs with the host's own GCC and binutils:
# 16-bit code with 32-bit operands (-m16), so the result needs a 386 or later.
# There is no C library; platform/dos brings its own startup code, linker
# script and runtime.

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)

set(TREEAX_TARGET dos CACHE STRING "Platform the tool is built for" FORCE)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER gcc)

# Nothing can be linked and run here the usual way, so the compiler checks
# stop at an object file.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -march=i386: later targets get SSE, which real mode does not have set up.
# The rest keeps out what needs a runtime we do not have: unwinding, RTTI,
# guarded statics, atexit, stack protector, position independence.
set(_dos_flags "-m16 -march=i386 -ffreestanding -fno-pic -fno-stack-protector -fno-asynchronous-unwind-tables -mpreferred-stack-boundary=2 -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${_dos_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_dos_flags} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "-m16")
unset(_dos_flags)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
