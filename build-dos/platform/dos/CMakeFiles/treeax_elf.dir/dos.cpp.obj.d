platform/dos/CMakeFiles/treeax_elf.dir/dos.cpp.obj: \
 /work/main/platform/dos/dos.cpp /work/main/platform/platform.h \
 /work/main/platform/dos/platdefs.h \
 /usr/lib/gcc/x86_64-linux-gnu/12/include/stddef.h \
 /work/main/platform/dos/doscall.h
