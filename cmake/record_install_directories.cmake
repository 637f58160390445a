# Run by `cmake --install` before it puts any file in place (cmake/install.cmake): notes in
# `install_dirs_record` each folder of `install_dirs`, and each folder above it, that does not
# exist yet, with DESTDIR. Folders noted by an earlier install that still exist are kept, so that
# a second install over the first forgets none of them. Then `install_manifest` lists each file
# as soon as it is put in place.
set(noted "")
if(EXISTS "${install_dirs_record}")
  file(STRINGS "${install_dirs_record}" earlier)
  foreach(directory IN LISTS earlier)
    if(IS_DIRECTORY "${directory}")
      list(APPEND noted "${directory}")
    endif()
  endforeach()
endif()
foreach(directory IN LISTS install_dirs)
  if(IS_ABSOLUTE "${directory}")
    set(path "$ENV{DESTDIR}${directory}")
  else()
    set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${directory}")
  endif()
  cmake_path(NORMAL_PATH path)
  string(REGEX REPLACE "/+$" "" path "${path}")
  while(NOT path STREQUAL "" AND NOT EXISTS "${path}")
    list(APPEND noted "${path}")
    cmake_path(GET path PARENT_PATH parent)
    if(parent STREQUAL path)
      break()
    endif()
    set(path "${parent}")
  endwhile()
endforeach()
list(REMOVE_DUPLICATES noted)
list(JOIN noted "\n" lines)
file(WRITE "${install_dirs_record}" "${lines}\n")

# cmake --install writes its manifest only once every file is in place: an install that fails
# part way would leave an earlier install's list for the uninstall target, and none of the files
# it did put in place. So the manifest is this install's from the start, and grows with it.
function(note_installed_files variable access files)
  if(access STREQUAL "MODIFIED_ACCESS")
    string(REPLACE ";" "\n" lines "${files}")
    file(WRITE "${install_manifest}" "${lines}\n")
  endif()
endfunction()
file(WRITE "${install_manifest}" "")
variable_watch(CMAKE_INSTALL_MANIFEST_FILES note_installed_files)
