file(REMOVE_RECURSE
  "CMakeFiles/scrdump_elf.dir/scrdump.cpp.obj"
  "CMakeFiles/scrdump_elf.dir/scrdump.cpp.obj.d"
  "scrdump.elf"
  "scrdump.elf.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang ASM CXX)
  include(CMakeFiles/scrdump_elf.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
