# Where `cmake --install` puts the project's files under the prefix, and the note of the folders
# it makes there, so that the uninstall target (cmake/uninstall.cmake) removes them again.
set(project_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/endsnip-ferrit)
# Where bash-completion looks for a command's completion, under the prefix's share/ as under a
# user's ~/.local/share/.
set(bash_completion_dir ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
# zsh's own folder for completions that the system does not ship (in its fpath on Debian for
# /usr/local; the Debian package moves them to vendor-completions).
set(zsh_completion_dir ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions)

# Every folder that an install rule of the project puts a file in.
set(project_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${project_doc_dir}
                         ${bash_completion_dir} ${zsh_completion_dir})

# The first install rule of all: before a file is put in place, the folders that do not exist
# yet are noted, each with those above it that are missing too, and the manifest is started.
install(CODE "set(install_dirs \"${project_install_dirs}\")
set(install_dirs_record \"${CMAKE_BINARY_DIR}/install_directories.txt\")
set(install_manifest \"${CMAKE_BINARY_DIR}/install_manifest.txt\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/record_install_directories.cmake)
