# The licence travels with every install.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/endsnip-ferrit)

# `cpack -G DEB` in a release build: the three programs and their man pages in one package
# whose dependencies dpkg-shlibdeps reads from the binaries (none when they are static).
set(PACKAGE_MAINTAINER "the endsnip and ferrit authors <authors@endsnip-ferrit.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME endsnip-ferrit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "trim trailing line ends in place; a windowless clipboard server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "endsnip cuts the trailing run of CR and LF bytes off a file in place and, with -p, puts
a CR LF in front of it. ferrit hands the clipboard's text to a caller through shared memory
and a pipe, and ferrit-call prints it.")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Debian's layout, for the package only: man pages compressed, the licence as its copyright file.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/debian_layout.cmake @ONLY CONTENT [[
file(GLOB_RECURSE manual_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
foreach(page IN LISTS manual_pages)
  execute_process(COMMAND gzip -9 -n -f "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
file(GLOB_RECURSE licences "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/endsnip-ferrit/LICENSE")
foreach(licence IN LISTS licences)
  get_filename_component(directory "${licence}" DIRECTORY)
  file(RENAME "${licence}" "${directory}/copyright")
endforeach()
]])
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/debian_layout.cmake)
include(CPack)
