# The Debian package: `cpack -G DEB` in a build tree configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/package.sh does both). The package holds what `cmake --install` installs, the
# registry among it: the install writes it with entries relative to its own folder, so the
# package needs no maintainer scripts, its files work wherever dpkg (or a plain extraction)
# puts them, and removing the package removes the registry with the rest.
set(PARVOLIN_PACKAGE_MAINTAINER "Parvolin maintainers <parvolin@localhost>" CACHE STRING
    "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parvolin)
set(CPACK_PACKAGE_VENDOR Parvolin)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "voucher-template business tier, its component platform and the client tool")
set(CPACK_PACKAGE_DESCRIPTION
    "The in-process component server DataObject with its data tier on SQLite and PostgreSQL, the
component platform it runs on (with headers, a CMake package and a pkg-config file for servers
by others), the registration tool parvolin-regsvr and the client tool parvolin.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PARVOLIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Dependencies from the programs' and libraries' own needs (dpkg-shlibdeps); the platform and
# data-tier libraries are the package's own, found through the runpaths beside them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
