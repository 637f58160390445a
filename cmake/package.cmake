# The licence and the release notes travel with every install.
install(FILES LICENSE DESTINATION ${project_doc_dir})
install(FILES CHANGELOG DESTINATION ${project_doc_dir} RENAME changelog)

# `cpack -G DEB` in a release build: the three programs and their man pages in one package
# whose dependencies dpkg-shlibdeps reads from the binaries (none when they are static).
set(PACKAGE_MAINTAINER "the endsnip and ferrit authors <authors@endsnip-ferrit.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME endsnip-ferrit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "trim trailing line ends in place; a windowless clipboard server")
# Lines of at most 79 characters, as Debian's policy asks of a description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "endsnip cuts the trailing run of CR and LF bytes off a file in place and,
with -p, puts a CR LF in front, turning bare LFs into CR LF; the file keeps
its inode and its links.
ferrit hands the clipboard's text (X11 or Wayland) to a caller through shared
memory and a pipe, with bounded waits and memory; ferrit-call, the command to
run, prints it.")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Debian's layout, for the package only: man pages and release notes compressed, the licence
# as its copyright file, zsh's completions where zsh looks for a package's, the programs
# without the compiler's notes, and a lintian override for each static-pie program.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/debian_layout.cmake @ONLY CONTENT [[
file(GLOB_RECURSE compressed_files
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/endsnip-ferrit/changelog")
foreach(compressed IN LISTS compressed_files)
  execute_process(COMMAND gzip -9 -n -f "${compressed}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${compressed}")
  endif()
endforeach()
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
set(overrides "")
foreach(program IN LISTS programs)
  # The compiler's version strings: of no use at run time, and lintian asks for them gone.
  execute_process(COMMAND "@CMAKE_OBJCOPY@" --remove-section=.comment --remove-section=.note "${program}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy failed on ${program}")
  endif()
  execute_process(COMMAND "@CMAKE_READELF@" -d "${program}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${program}")
  endif()
  get_filename_component(name "${program}" NAME)
  if(NOT dynamic MATCHES "\\(NEEDED\\)")
    string(APPEND overrides
           "# ${name} is a static-pie program, which lintian takes for a shared library without libc.\n"
           "endsnip-ferrit: shared-library-lacks-prerequisites [usr/bin/${name}]\n")
  else()
    execute_process(COMMAND "@CMAKE_READELF@" --dyn-syms -W "${program}" OUTPUT_VARIABLE symbols
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "readelf failed on ${program}")
    endif()
    # Built with _FORTIFY_SOURCE like the others (scripts/package checks that they have checked
    # calls), but with no call whose buffer size the compiler can see.
    if(NOT symbols MATCHES "_chk@")
      string(APPEND overrides
             "# ${name} is built with _FORTIFY_SOURCE, but no call of it has a buffer of a size known when compiled.\n"
             "endsnip-ferrit: hardening-no-fortify-functions [usr/bin/${name}]\n")
    endif()
  endif()
endforeach()
if(NOT overrides STREQUAL "")
  file(GLOB package_roots LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin")
  foreach(bin IN LISTS package_roots)
    get_filename_component(prefix "${bin}" DIRECTORY)
    file(WRITE "${prefix}/share/lintian/overrides/endsnip-ferrit" "${overrides}")
  endforeach()
endif()
# zsh finds the completions of Debian's packages in vendor-completions, not in site-functions.
file(GLOB zsh_folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/zsh/site-functions")
foreach(folder IN LISTS zsh_folders)
  get_filename_component(zsh "${folder}" DIRECTORY)
  file(RENAME "${folder}" "${zsh}/vendor-completions")
endforeach()
file(GLOB_RECURSE licences "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/endsnip-ferrit/LICENSE")
foreach(licence IN LISTS licences)
  get_filename_component(directory "${licence}" DIRECTORY)
  file(RENAME "${licence}" "${directory}/copyright")
endforeach()
]])
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/debian_layout.cmake)
include(CPack)
