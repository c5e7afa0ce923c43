# Empty dependencies file for treeax_elf.
# This may be replaced when dependencies are built.
