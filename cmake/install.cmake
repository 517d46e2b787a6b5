# Installation and the Debian package: both programs and their manual pages.
# `cmake --install <build> --prefix <dir>` puts them under <dir>, and
# `cpack -G DEB --config <build>/CPackConfig.cmake` builds a .deb for /usr.
include(GNUInstallDirs)

install(TARGETS gathrix blotz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/gathrix.1 ${PROJECT_SOURCE_DIR}/man/blotz.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gathrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "gathrix maintainers")
set(CPACK_PACKAGE_CONTACT "gathrix maintainers <maintainers@gathrix.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "dump newsgroups from an NNTP server into files")
# CPack puts the summary first and wraps the paragraphs for the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "gathrix reads a configuration file of newsgroups, each with an output \
file and the number of the last article read, fetches the new articles of \
every group from one NNTP server into its output file with a separator line \
after each, and rewrites the configuration file with the new numbers. It is \
made to run from cron.

blotz, a companion program, copies incomp.zup to incomp.out as text, turning \
each Ctrl-Z byte into a space.")
set(CPACK_DEBIAN_PACKAGE_SECTION news)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends on the C and C++ runtimes the binaries were linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
