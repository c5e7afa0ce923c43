platform/dos/CMakeFiles/dosrt.dir/crt.cpp.obj: \
 /work/main/platform/dos/crt.cpp \
 /usr/lib/gcc/x86_64-linux-gnu/12/include/stdarg.h \
 /work/main/platform/dos/doscall.h /work/main/platform/dos/platdefs.h \
 /usr/lib/gcc/x86_64-linux-gnu/12/include/stddef.h
