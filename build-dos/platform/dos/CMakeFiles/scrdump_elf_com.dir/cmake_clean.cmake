file(REMOVE_RECURSE
  "CMakeFiles/scrdump_elf_com"
  "SCRDUMP.COM"
)

# Per-language clean rules from dependency scanning.
foreach(lang )
  include(CMakeFiles/scrdump_elf_com.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
