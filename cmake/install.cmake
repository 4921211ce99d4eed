# Install rules and the Debian package.
#
#   cmake --install build [--prefix DIR]      (DESTDIR is honoured)
#   cd build && cpack -G DEB
#
# installs bin/kestrin, share/man/man1/kestrin.1 and the bash completion in
# share/bash-completion/completions/kestrin. Nothing of the test harness is
# installed.
include(GNUInstallDirs)

configure_file(${PROJECT_SOURCE_DIR}/doc/kestrin.1.in ${PROJECT_BINARY_DIR}/kestrin.1 @ONLY)

# The completion's option words come from the option table, through a small
# program of the build's own.
add_executable(option_words ${PROJECT_SOURCE_DIR}/doc/option_words.cpp ${PROJECT_SOURCE_DIR}/src/options.cpp)
target_include_directories(option_words PRIVATE ${PROJECT_SOURCE_DIR}/src)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/kestrin.bash-completion
                   COMMAND option_words ${PROJECT_SOURCE_DIR}/doc/kestrin.bash-completion
                           ${PROJECT_BINARY_DIR}/kestrin.bash-completion
                   DEPENDS option_words ${PROJECT_SOURCE_DIR}/doc/kestrin.bash-completion
                   COMMENT "Writing the bash completion from the option table")
add_custom_target(completion ALL DEPENDS ${PROJECT_BINARY_DIR}/kestrin.bash-completion)

install(TARGETS kestrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/kestrin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/kestrin.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kestrin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_CONTACT "kestrin maintainers <kestrin@maintainers.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "loader for the Parallax Propeller 1 microcontroller")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The summary above is the first line of the package's description; these
# are the lines below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kestrin loads programs into a Propeller 1 over a serial line, from a shell,
a Makefile or an IDE. It resets the chip through DTR (or RTS), proves it is
there through the ROM boot loader's handshake, and sends a program image
into RAM or EEPROM; further files go in checksum-confirmed pages to a
second-stage loader, to one or several processors of the board.
.
After the load it can stay on the same port as a terminal, so the program's
first output is never lost to a reset, and a program on the chip can end the
run with an exit status of its own. Long uploads show a progress line on a
terminal.")
include(CPack)
