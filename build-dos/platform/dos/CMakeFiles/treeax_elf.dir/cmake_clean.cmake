file(REMOVE_RECURSE
  "CMakeFiles/treeax_elf.dir/__/__/tool/treeax.cpp.obj"
  "CMakeFiles/treeax_elf.dir/__/__/tool/treeax.cpp.obj.d"
  "CMakeFiles/treeax_elf.dir/dos.cpp.obj"
  "CMakeFiles/treeax_elf.dir/dos.cpp.obj.d"
  "treeax.elf"
  "treeax.elf.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang ASM CXX)
  include(CMakeFiles/treeax_elf.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
