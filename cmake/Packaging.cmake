# Installing the gateway as a service, and the Debian packages (CPack).
#
# Components:
#   gateway           tarnel_gateway, its systemd unit and its environment file
#   tarnel-edge       tarnel_edge, its systemd unit and /etc/tarnel/edge.toml
#                     (install rules in packaging/edge-install.cmake)
#   brevmark-runtime  libbrevmark.so.0 (from codec/)
#   brevmark-dev      header, unversioned link, pkg-config and CMake package
# Packages, `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr
# (`make package`): tarnel-gateway, tarnel-edge, libbrevmark0 and
# libbrevmark-dev.
include(GNUInstallDirs)

# The unit goes below the prefix, where systemd looks for units of packages
# (/usr/lib/systemd/system) and of local installs (/usr/local/lib/...).
set(TARNEL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix or absolute")

install(TARGETS tarnel_gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
# The unit names the daemon's and the environment file's paths, and those
# follow the prefix of the install (`cmake --install --prefix`), so both are
# made when installing.
install(CODE "
  set(TARNEL_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(TARNEL_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(TARNEL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TARNEL_UNIT_DIR \"${TARNEL_SYSTEMD_UNIT_DIR}\")" COMPONENT gateway)
install(SCRIPT ${PROJECT_SOURCE_DIR}/packaging/install-service.cmake COMPONENT gateway)

# Debian packages, one per component.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tarnel maintainers <tarnel@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")
# Installed with DESTDIR, like `make install` does: the prefix is the
# configured one, and files under /etc stay there.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL gateway tarnel-edge brevmark-runtime brevmark-dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A shlibs file for each package with a shared library (libbrevmark0), so
# that packages built against it depend on libbrevmark0 (>= version).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME tarnel-gateway)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION net)
# useradd and usermod, for the postinst.
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "passwd")
# Descriptions: the first line is the package's synopsis.
set(CPACK_COMPONENT_GATEWAY_DESCRIPTION "HTTP gateway to PLCs (Modbus TCP and RTU, Siemens S7, OPC UA)
tarnel_gateway serves HTTP clients that read and write data points in
controllers. Installed as a systemd service running as the tarnel user,
configured in /etc/default/tarnel-gateway.")
# The environment file is the administrator's: dpkg keeps local changes.
include(${PROJECT_SOURCE_DIR}/packaging/service-paths.cmake)
tarnel_service_paths("${CPACK_PACKAGING_INSTALL_PREFIX}")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${TARNEL_ENV_FILE}\n")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_TARNEL-EDGE_PACKAGE_NAME tarnel-edge)
set(CPACK_DEBIAN_TARNEL-EDGE_PACKAGE_SECTION net)
# useradd, for the postinst; and libbrevmark0 as its shlibs entry names it
# (libbrevmark0 (>= version), below). dpkg-shlibdeps finds the library in the
# build tree but no package that holds it, as libbrevmark0 is not installed
# here; the other libraries (libmosquitto1, libssl3, libc6 ...) come from it.
set(CPACK_DEBIAN_TARNEL-EDGE_PACKAGE_DEPENDS "passwd, libbrevmark0 (>= ${CPACK_PACKAGE_VERSION})")
get_target_property(TARNEL_BREVMARK_DIR brevmark LIBRARY_OUTPUT_DIRECTORY)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${TARNEL_BREVMARK_DIR})
set(CPACK_COMPONENT_TARNEL-EDGE_DESCRIPTION "Sparkplug B edge node reading PLCs through tarnel-gateway
tarnel_edge reads data points through the HTTP API of a tarnel_gateway and
publishes them to an MQTT broker as a Sparkplug B edge node (NBIRTH, DBIRTH,
DDATA, DDEATH). Installed as a systemd service running as the tarnel user,
configured in /etc/tarnel/edge.toml.")
# /etc/tarnel/edge.toml is the administrator's: dpkg keeps local changes.
get_filename_component(TARNEL_ETC_DIR "${TARNEL_ENV_DIR}" DIRECTORY)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/edge/conffiles "${TARNEL_ETC_DIR}/tarnel/edge.toml\n")
set(CPACK_DEBIAN_TARNEL-EDGE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/edge/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/deb/edge/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/edge/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/edge/postrm)
set(CPACK_DEBIAN_TARNEL-EDGE_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_BREVMARK-RUNTIME_PACKAGE_NAME libbrevmark0)
set(CPACK_DEBIAN_BREVMARK-RUNTIME_PACKAGE_SECTION libs)
# CPack adds a postinst and a postrm that run ldconfig.
set(CPACK_COMPONENT_BREVMARK-RUNTIME_DESCRIPTION "Sparkplug B payload codec with a C interface (shared library)
brevmark decodes Sparkplug B payloads to JSON, encodes JSON metrics into
payloads and infers Sparkplug datatype codes.")

set(CPACK_DEBIAN_BREVMARK-DEV_PACKAGE_NAME libbrevmark-dev)
set(CPACK_DEBIAN_BREVMARK-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_BREVMARK-DEV_PACKAGE_DEPENDS "libbrevmark0 (= ${CPACK_PACKAGE_VERSION})")
set(CPACK_COMPONENT_BREVMARK-DEV_DESCRIPTION "Sparkplug B payload codec with a C interface (development files)
The header brevmark.h, the pkg-config file and the CMake package for
building against libbrevmark.")

include(CPack)
