# Install step of the gateway component: the systemd unit, configured with the
# prefix of this install, and the environment file. Set before it runs:
# TARNEL_SOURCE_DIR, TARNEL_BINARY_DIR, TARNEL_BINDIR and TARNEL_UNIT_DIR
# (the last two relative to the prefix, or absolute).
include("${TARNEL_SOURCE_DIR}/packaging/service-paths.cmake")
tarnel_service_paths("${CMAKE_INSTALL_PREFIX}")

foreach(dir IN ITEMS TARNEL_BINDIR TARNEL_UNIT_DIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(TARNEL_DAEMON "${TARNEL_BINDIR}/tarnel_gateway")
configure_file("${TARNEL_SOURCE_DIR}/packaging/systemd/tarnel-gateway.service.in"
               "${TARNEL_BINARY_DIR}/packaging/tarnel-gateway.service" @ONLY)
file(INSTALL DESTINATION "${TARNEL_UNIT_DIR}" TYPE FILE
     FILES "${TARNEL_BINARY_DIR}/packaging/tarnel-gateway.service")
file(INSTALL DESTINATION "${TARNEL_ENV_DIR}" TYPE FILE RENAME tarnel-gateway
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${TARNEL_SOURCE_DIR}/packaging/tarnel-gateway.env")
