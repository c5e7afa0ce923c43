file(REMOVE_RECURSE
  "CMakeFiles/dosrt.dir/crt.cpp.obj"
  "CMakeFiles/dosrt.dir/crt.cpp.obj.d"
  "CMakeFiles/dosrt.dir/crt0.S.obj"
)

# Per-language clean rules from dependency scanning.
foreach(lang ASM CXX)
  include(CMakeFiles/dosrt.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
