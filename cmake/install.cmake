# Install rules and the Debian package.
#
#   cmake --install build [--prefix DIR]      (DESTDIR is honoured)
#   cd build && cpack -G DEB
#
# installs bin/kestrin, the manual page share/man/man1/kestrin.1.gz, the bash
# completion share/bash-completion/completions/kestrin, the udev rule
# lib/udev/rules.d/60-kestrin.rules, and the copyright and changelog.gz in
# share/doc/kestrin. Nothing of the test harness is installed.
include(GNUInstallDirs)

# Where udev reads the rules of packages: under the prefix, so that a
# --prefix install needs no root. udev itself reads /usr/lib/udev/rules.d.
set(KESTRIN_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
    "Directory of the udev rule, relative to the prefix or absolute")

find_program(GZIP_EXECUTABLE gzip)
if(NOT GZIP_EXECUTABLE)
  message(FATAL_ERROR "gzip is needed to compress the manual page and the changelog")
endif()

configure_file(${PROJECT_SOURCE_DIR}/doc/kestrin.1.in ${PROJECT_BINARY_DIR}/kestrin.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/doc/changelog ${PROJECT_BINARY_DIR}/changelog COPYONLY)

# The copyright file in Debian's machine-readable form, its licence text
# taken from LICENSE so the two never differ.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE kestrin_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" kestrin_match "${kestrin_license}")
set(kestrin_holders "${CMAKE_MATCH_1}")
string(FIND "${kestrin_license}" "Permission is hereby granted" kestrin_at)
string(SUBSTRING "${kestrin_license}" ${kestrin_at} -1 kestrin_terms)
string(STRIP "${kestrin_terms}" kestrin_terms)
string(REPLACE "\n\n" "\n.\n" kestrin_terms "${kestrin_terms}")
string(REPLACE "\n" "\n " kestrin_terms "${kestrin_terms}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright.new
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kestrin

Files: *
Copyright: ${kestrin_holders}
License: Expat
 ${kestrin_terms}
")
configure_file(${PROJECT_BINARY_DIR}/copyright.new ${PROJECT_BINARY_DIR}/copyright COPYONLY)

# Compressed as Debian wants them: best compression, no name or time stamp,
# so the same sources give the same bytes.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/kestrin.1.gz
                   COMMAND ${GZIP_EXECUTABLE} -9nkf kestrin.1
                   DEPENDS ${PROJECT_BINARY_DIR}/kestrin.1
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR} VERBATIM)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
                   COMMAND ${GZIP_EXECUTABLE} -9nkf changelog
                   DEPENDS ${PROJECT_BINARY_DIR}/changelog
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR} VERBATIM)
add_custom_target(kestrin_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/kestrin.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)

# The completion's option words come from the option table, through a small
# program of the build's own (the option scan and the error classes of its
# messages with it).
add_executable(option_words ${PROJECT_SOURCE_DIR}/doc/option_words.cpp ${PROJECT_SOURCE_DIR}/src/options.cpp
               ${PROJECT_SOURCE_DIR}/src/events.cpp ${PROJECT_SOURCE_DIR}/src/json.cpp ${PROJECT_SOURCE_DIR}/src/signals.cpp)
target_include_directories(option_words PRIVATE ${PROJECT_SOURCE_DIR}/src)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/kestrin.bash-completion
                   COMMAND option_words ${PROJECT_SOURCE_DIR}/doc/kestrin.bash-completion
                           ${PROJECT_BINARY_DIR}/kestrin.bash-completion
                   DEPENDS option_words ${PROJECT_SOURCE_DIR}/doc/kestrin.bash-completion
                   COMMENT "Writing the bash completion from the option table")
add_custom_target(completion ALL DEPENDS ${PROJECT_BINARY_DIR}/kestrin.bash-completion)

install(TARGETS kestrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package's, or --strip) also drops the compilers'
# version strings, which only make the binary larger.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    set(kestrin_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestrin\")
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
      set(kestrin_bin \"\$ENV{DESTDIR}${CMAKE_INSTALL_BINDIR}/kestrin\")
    endif()
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note \"\${kestrin_bin}\"
                    RESULT_VARIABLE kestrin_result)
    if(NOT kestrin_result EQUAL 0)
      message(FATAL_ERROR \"objcopy could not strip \${kestrin_bin}\")
    endif()
  endif()")
install(FILES ${PROJECT_BINARY_DIR}/kestrin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/kestrin.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kestrin)
install(FILES ${PROJECT_SOURCE_DIR}/doc/60-kestrin.rules DESTINATION ${KESTRIN_UDEV_RULES_DIR})
install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
# The project has no home page, so the package has no Homepage field.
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
# cpack without dpkg-shlibdeps would build a package with no Depends field:
# the check before refuses to start, the one after removes such a package.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-checks.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-depends.cmake)
include(CPack)
