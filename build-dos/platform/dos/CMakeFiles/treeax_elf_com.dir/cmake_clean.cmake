file(REMOVE_RECURSE
  "../../TREEAX.COM"
  "CMakeFiles/treeax_elf_com"
)

# Per-language clean rules from dependency scanning.
foreach(lang )
  include(CMakeFiles/treeax_elf_com.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
