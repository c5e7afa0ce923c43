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

# Debian keeps manual pages, changelogs and documentation compressed with
# gzip -9n: the highest level, and no name or time in the header, so that
# two builds of one source give the same bytes. The copyright file stays
# plain, where Debian's tools read it.
set(_root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB_RECURSE _pages "${_root}/share/man/*")
file(GLOB _docs "${_root}/share/doc/treeax/*")
list(FILTER _pages EXCLUDE REGEX "\\.gz$")
list(FILTER _docs EXCLUDE REGEX "/copyright$")
if(NOT _pages OR NOT _docs)
  message(FATAL_ERROR "no manual page or documentation staged under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(_file IN LISTS _pages _docs)
  execute_process(COMMAND gzip -9nf "${_file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
