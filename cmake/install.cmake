# Installation and the Debian package: both programs, their manual pages,
# the copyright file and the examples. `cmake --install <build> --prefix
# <dir>` puts them under <dir>; `cpack -G DEB --config
# <build>/CPackConfig.cmake` builds a .deb for /usr, which adds the Debian
# changelog and the lintian overrides.
include(GNUInstallDirs)

install(TARGETS gathrix blotz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Compressed as Debian wants them: gzip -9n stores no name and no time, so
# the bytes depend on the text alone.
set(gathrix_gz_dir ${CMAKE_BINARY_DIR}/gz)
set(gathrix_gz_files)
function(gathrix_gzip source name)
  set(out ${gathrix_gz_dir}/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gathrix_gz_dir}
    COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh ${source} ${out}
    DEPENDS ${source} VERBATIM)
  set(gathrix_gz_files ${gathrix_gz_files} ${out} PARENT_SCOPE)
endfunction()
gathrix_gzip(${PROJECT_SOURCE_DIR}/man/gathrix.1 gathrix.1.gz)
gathrix_gzip(${PROJECT_SOURCE_DIR}/man/blotz.1 blotz.1.gz)
gathrix_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog changelog.Debian.gz)
add_custom_target(gathrix_gz ALL DEPENDS ${gathrix_gz_files})

install(FILES ${gathrix_gz_dir}/gathrix.1.gz ${gathrix_gz_dir}/blotz.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Only the package carries these: a plain `cmake --install` leaves out
# the EXCLUDE_FROM_ALL component, CPack installs it as a second project.
install(FILES ${gathrix_gz_dir}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME gathrix
        COMPONENT debian EXCLUDE_FROM_ALL)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};gathrix;ALL;/"
    "${CMAKE_BINARY_DIR};gathrix;debian;/")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gathrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision; packaging/changelog's first entry names the same
# version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_VENDOR "gathrix maintainers")
set(CPACK_PACKAGE_CONTACT "gathrix maintainers <maintainers@gathrix.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "dump newsgroups from an NNTP server into files")
# CPack puts the summary first; the file's lines are already wrapped.
file(READ ${PROJECT_SOURCE_DIR}/packaging/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_DEBIAN_PACKAGE_SECTION news)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends on the C and C++ runtimes the binaries were linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
