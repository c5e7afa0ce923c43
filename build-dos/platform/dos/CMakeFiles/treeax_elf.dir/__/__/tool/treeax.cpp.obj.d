platform/dos/CMakeFiles/treeax_elf.dir/__/__/tool/treeax.cpp.obj: \
 /work/main/tool/treeax.cpp /work/main/tool/treeax.h \
 /work/main/platform/platform.h /work/main/platform/dos/platdefs.h \
 /usr/lib/gcc/x86_64-linux-gnu/12/include/stddef.h
