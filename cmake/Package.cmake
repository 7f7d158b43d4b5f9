# The Debian packages: `cpack -G DEB` in a build tree configured with CMAKE_INSTALL_PREFIX=/usr
# and PARVOLIN_STATE_REGISTRY (scripts/package.sh does both, with Debian's build flags).
#   parvolin      the programs, the servers and the platform library they share, the web
#                 client, the systemd unit and a sample /etc/parvolin/serve.conf
#   parvolin-dev  what servers by others build against: headers, CMake package, pkg-config file
# The registry is no file of either: it is state (PARVOLIN_STATE_REGISTRY, under /var/lib),
# rebuilt by parvolin's postinst when it is configured and, through a trigger on the servers'
# folder, whenever any package adds or removes a server there, so that servers by others stay
# registered across upgrades and dpkg never finds it changed.
set(PARVOLIN_PACKAGE_MAINTAINER "Parvolin maintainers <packages@parvolin.org>" CACHE STRING
    "The Maintainer field of the Debian packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parvolin)
set(CPACK_PACKAGE_VENDOR Parvolin)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PARVOLIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the programs' and libraries' own needs (dpkg-shlibdeps); the platform and
# data-tier libraries are the package's own, found through the runpaths beside them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME parvolin)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "voucher-template business tier with its component platform
The in-process component server DataObject with its data tier on SQLite,
PostgreSQL and ODBC, the component platform it runs on, the registration
tool parvolin-regsvr, the client tool parvolin, and the network host
parvolin-serve with its web client.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME parvolin-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "parvolin (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "voucher-template component platform - files for servers by others
The headers of the component platform, its CMake package with the
parvolin_server() helper, and its pkg-config file, for building in-process
servers and their clients against an installed parvolin.")

# The control files: the maintainer scripts and the trigger, the conffile, and each package's
# copyright and changelog (a native package's, compressed as Debian keeps it).
set(PARVOLIN_FULL_SERVER_DIR ${CMAKE_INSTALL_PREFIX}/${PARVOLIN_SERVER_DIR})
set(PARVOLIN_FULL_BIN_DIR ${CMAKE_INSTALL_FULL_BINDIR})
set(PARVOLIN_FULL_SYSCONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/parvolin)
set(control ${CMAKE_BINARY_DIR}/debian)
set(runtime_control "")
if(PARVOLIN_STATE_REGISTRY)
  get_filename_component(PARVOLIN_STATE_DIR ${PARVOLIN_STATE_REGISTRY} DIRECTORY)
  foreach(script postinst postrm)
    configure_file(cmake/debian/${script}.in ${control}/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
    list(APPEND runtime_control ${control}/${script})
  endforeach()
  configure_file(cmake/debian/triggers.in ${control}/triggers @ONLY)
  list(APPEND runtime_control ${control}/triggers)
endif()
configure_file(cmake/debian/conffiles.in ${control}/conffiles @ONLY)
list(APPEND runtime_control ${control}/conffiles)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${runtime_control})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

configure_file(cmake/debian/changelog.in ${control}/changelog @ONLY)
add_custom_command(OUTPUT ${control}/changelog.gz
  COMMAND gzip -9nkf ${control}/changelog
  DEPENDS ${control}/changelog
  VERBATIM)
add_custom_target(parvolin_changelog ALL DEPENDS ${control}/changelog.gz)
foreach(component runtime dev)
  set(package parvolin)
  if(component STREQUAL dev)
    set(package parvolin-dev)
  endif()
  install(FILES cmake/debian/copyright ${control}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
include(CPack)
