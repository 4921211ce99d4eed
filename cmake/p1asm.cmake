# The assembler for the code that runs on the chip: a library (the tests and
# the fuzz target use it) and the p1asm tool, built for the host in every
# configuration of this project, and kestrin_assemble(), which runs the tool
# at build time.
add_library(p1asm_core STATIC ${PROJECT_SOURCE_DIR}/tools/p1asm/p1asm.cpp)
target_include_directories(p1asm_core PUBLIC ${PROJECT_SOURCE_DIR}/tools/p1asm)
add_executable(p1asm ${PROJECT_SOURCE_DIR}/tools/p1asm/main.cpp)
target_link_libraries(p1asm PRIVATE p1asm_core)

# kestrin_assemble(<source> <ident> [INCLUDES <file>...])
# Assembles <source> (relative to the current source directory) into
# ${CMAKE_BINARY_DIR}/generated/<ident>.h, namespace <ident>, with its
# listing <ident>.lst beside it; INCLUDES names the files it includes, so
# that a change to one assembles it again. A target that includes
# "<ident>.h" links the INTERFACE library <ident>_code, which adds the
# directory and builds the header first.
function(kestrin_assemble source ident)
  cmake_parse_arguments(PARSE_ARGV 2 ASSEMBLE "" "" "INCLUDES")
  get_filename_component(input ${source} ABSOLUTE)
  set(included)
  foreach(file ${ASSEMBLE_INCLUDES})
    get_filename_component(path ${file} ABSOLUTE)
    list(APPEND included ${path})
  endforeach()
  set(dir ${CMAKE_BINARY_DIR}/generated)
  set(output ${dir}/${ident}.h)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
                     COMMAND p1asm ${input} --header ${output} --name ${ident} --listing ${dir}/${ident}.lst
                     DEPENDS p1asm ${input} ${included}
                     COMMENT "Assembling ${source}"
                     VERBATIM)
  add_custom_target(${ident}_assembled DEPENDS ${output})
  add_library(${ident}_code INTERFACE)
  target_include_directories(${ident}_code INTERFACE ${dir})
  add_dependencies(${ident}_code ${ident}_assembled)
endfunction()
