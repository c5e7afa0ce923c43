# Empty custom commands generated dependencies file for treeax_elf_com.
# This may be replaced when dependencies are built.
