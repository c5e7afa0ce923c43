# Empty dependencies file for scrdump_elf.
# This may be replaced when dependencies are built.
