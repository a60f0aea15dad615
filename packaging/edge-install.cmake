# Installs tarnel_edge, its unit and its settings file (component tarnel-edge).
# Included from edge/ once the target tarnel_edge exists. The unit and the
# settings file follow the prefix of the install (`cmake --install --prefix`)
# the way the gateway's do (packaging/service-paths.cmake): the settings are
# ETC/tarnel/edge.toml, ETC being /etc for the prefixes / and /usr.
include(GNUInstallDirs)

# The same setting as in cmake/Packaging.cmake, which comes later.
set(TARNEL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix or absolute")

install(TARGETS tarnel_edge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tarnel-edge)
install(CODE "
  set(TARNEL_EDGE_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(TARNEL_EDGE_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(TARNEL_EDGE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TARNEL_EDGE_UNIT_DIR \"${TARNEL_SYSTEMD_UNIT_DIR}\")" COMPONENT tarnel-edge)
install(CODE [[
  include("${TARNEL_EDGE_SOURCE_DIR}/packaging/service-paths.cmake")
  tarnel_service_paths("${CMAKE_INSTALL_PREFIX}")
  # ETC/default holds the gateway's environment file; ETC/tarnel the edge
  # node's settings.
  get_filename_component(etc "${TARNEL_ENV_DIR}" DIRECTORY)
  foreach(dir IN ITEMS TARNEL_EDGE_BINDIR TARNEL_EDGE_UNIT_DIR)
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
  endforeach()
  set(TARNEL_EDGE_DAEMON "${TARNEL_EDGE_BINDIR}/tarnel_edge")
  set(TARNEL_EDGE_CONFIG "${etc}/tarnel/edge.toml")
  configure_file("${TARNEL_EDGE_SOURCE_DIR}/packaging/systemd/tarnel-edge.service.in"
                 "${TARNEL_EDGE_BINARY_DIR}/packaging/tarnel-edge.service" @ONLY)
  file(INSTALL DESTINATION "${TARNEL_EDGE_UNIT_DIR}" TYPE FILE
       FILES "${TARNEL_EDGE_BINARY_DIR}/packaging/tarnel-edge.service")

  # The settings file is the administrator's: one that differs from the
  # example is a local change and stays (the package marks it a conffile, so
  # dpkg does the same).
  set(shipped "${TARNEL_EDGE_SOURCE_DIR}/examples/edge.toml")
  set(installed "$ENV{DESTDIR}${TARNEL_EDGE_CONFIG}")
  if(EXISTS "${installed}")
    file(SHA256 "${shipped}" shipped_sum)
    file(SHA256 "${installed}" installed_sum)
  endif()
  if(EXISTS "${installed}" AND NOT shipped_sum STREQUAL installed_sum)
    message(STATUS "Keeping: ${installed} (changed locally; the example is ${shipped})")
  else()
    file(INSTALL DESTINATION "${etc}/tarnel" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES "${shipped}")
  endif()
]] COMPONENT tarnel-edge)
