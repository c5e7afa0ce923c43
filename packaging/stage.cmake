# Runs inside CPack on the staged tree, just before the Debian package is
# made from it. Other generators get the tree as it is installed.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# Without dpkg-shlibdeps CPack would quietly make a package with no Depends
# at all, which installs anywhere and then fails to start.
find_program(_shlibdeps dpkg-shlibdeps)
if(NOT _shlibdeps)
  message(FATAL_ERROR "dpkg-shlibdeps (Debian package dpkg-dev) is needed to work out the package's dependencies")
endif()

# Debian keeps manual pages compressed with gzip -9n: the highest level, and
# no name or time in the header, so that two builds of one source give the
# same bytes.
file(GLOB_RECURSE _pages
     "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/*")
list(FILTER _pages EXCLUDE REGEX "\\.gz$")
if(NOT _pages)
  message(FATAL_ERROR "no manual page staged under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(_page IN LISTS _pages)
  execute_process(COMMAND gzip -9nf "${_page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
