# parvolin_server(NAME SOURCES source... [LIBS library...] [REGISTRY file] [IMPORTS server...])
#
# An in-process server module NAME.so: a shared module linked to the platform library, its
# symbols hidden but for the entry points that PARVOLIN_SERVER_ENTRY_POINTS exports. After
# every build it registers itself with parvolin-regsvr into REGISTRY, by default the
# parvolin.reg beside the module, so that it can be created by ProgID straight from the build
# tree (a module in the registry's folder is named relative to it). `cmake --install` puts it
# into PARVOLIN_SERVER_INSTALL_DIR below the install prefix, the servers' folder.
#
# Used by Parvolin's own build and, through find_package(Parvolin), by servers built by others;
# PARVOLIN_PLATFORM_TARGET and PARVOLIN_REGSVR_TARGET name the platform library and the
# registration tool in either. IMPORTS (the servers whose interfaces a Windows type library
# refers to) means nothing here: type information comes from the descriptions themselves.
function(parvolin_server name)
  cmake_parse_arguments(S "" "REGISTRY" "SOURCES;LIBS;IMPORTS" ${ARGN})
  if(NOT S_SOURCES)
    message(FATAL_ERROR "parvolin_server(${name}): no SOURCES given")
  endif()
  if(NOT S_REGISTRY)
    set(S_REGISTRY "$<TARGET_FILE_DIR:${name}>/parvolin.reg")
  endif()
  add_library(${name} MODULE ${S_SOURCES})
  # Installed, it finds the platform library beside itself in the servers' folder.
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                                           INSTALL_RPATH "$ORIGIN")
  target_link_libraries(${name} PRIVATE ${PARVOLIN_PLATFORM_TARGET} ${S_LIBS})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "$<TARGET_FILE:${PARVOLIN_REGSVR_TARGET}>" -q --registry "${S_REGISTRY}"
            "$<TARGET_FILE:${name}>"
    COMMENT "Registering ${name}")
  # Built here (in Parvolin's own build, perhaps defined further on): built before the module.
  set(imported FALSE)
  if(TARGET ${PARVOLIN_REGSVR_TARGET})
    get_target_property(imported ${PARVOLIN_REGSVR_TARGET} IMPORTED)
  endif()
  if(NOT imported)
    add_dependencies(${name} ${PARVOLIN_REGSVR_TARGET})
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION ${PARVOLIN_SERVER_INSTALL_DIR})
  set_property(GLOBAL APPEND PROPERTY PARVOLIN_SERVERS ${name})
endfunction()
