platform/dos/CMakeFiles/scrdump_elf.dir/scrdump.cpp.obj: \
 /work/main/platform/dos/scrdump.cpp /work/main/platform/dos/doscall.h \
 /work/main/platform/dos/platdefs.h \
 /usr/lib/gcc/x86_64-linux-gnu/12/include/stddef.h
