# Run by cpack after it built the packages (CPACK_POST_BUILD_SCRIPTS): a
# Debian package without a Depends field would install where it cannot run,
# so it is removed and the build fails.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(COMMAND dpkg-deb --field ${package} Depends
                  OUTPUT_VARIABLE depends RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0 OR depends STREQUAL "")
    file(REMOVE ${package})
    message(FATAL_ERROR "${package} has no Depends field; removed")
  endif()
endforeach()
