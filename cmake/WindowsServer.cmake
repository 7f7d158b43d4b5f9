# parvolin_server(NAME SOURCES source... [LIBS library...]) for the Windows build: an in-process
# server NAME.dll exporting the four entry points, with its type library and version resource
# embedded. The module's code is built once and linked twice: into a small program
# (NAME_typelib, from platform/win/typelib_writer.cpp) that the build runs under
# CMAKE_CROSSCOMPILING_EMULATOR to write NAME.tlb and NAME.rc from the module's own
# descriptions, and into the DLL, which embeds them. Registration is regsvr32's job, on the
# machine where the module runs. A TEST_ONLY server (a stand-in for the tests) is not installed.
# IMPORTS names the servers whose type libraries this one's refers to for the interfaces of its
# object parameters and results.
function(parvolin_server name)
  cmake_parse_arguments(S "TEST_ONLY" "REGISTRY" "SOURCES;LIBS;IMPORTS" ${ARGN})
  if(NOT S_SOURCES)
    message(FATAL_ERROR "parvolin_server(${name}): no SOURCES given")
  endif()
  add_library(${name}_code OBJECT ${S_SOURCES})
  target_link_libraries(${name}_code PUBLIC platform ${S_LIBS})

  add_executable(${name}_typelib ${PROJECT_SOURCE_DIR}/platform/win/typelib_writer.cpp
                                 $<TARGET_OBJECTS:${name}_code>)
  target_link_libraries(${name}_typelib PRIVATE platform ${S_LIBS})

  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name}_resources)
  set(imported)
  foreach(import ${S_IMPORTS})
    list(APPEND imported $<TARGET_FILE:${import}>)
  endforeach()
  add_custom_command(
    OUTPUT ${generated}/${name}.tlb ${generated}/${name}.rc
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
    COMMAND ${name}_typelib ${generated}/${name}.tlb ${generated}/${name}.rc ${name}.dll
            ${imported}
    DEPENDS ${name}_typelib ${S_IMPORTS}
    COMMENT "Writing the type library of ${name}")

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_code> ${generated}/${name}.rc)
  set_source_files_properties(${generated}/${name}.rc PROPERTIES
    OBJECT_DEPENDS ${generated}/${name}.tlb)
  target_include_directories(${name} PRIVATE ${generated})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_link_libraries(${name} PRIVATE platform ${S_LIBS})
  target_link_options(${name} PRIVATE ${PARVOLIN_PLAIN_EXPORTS})
  if(NOT S_TEST_ONLY)
    install(TARGETS ${name} RUNTIME DESTINATION bin)
  endif()
endfunction()
