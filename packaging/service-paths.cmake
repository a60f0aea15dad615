# Where the service's files go for an install below PREFIX, decided when
# installing so that `cmake --install --prefix` moves them too. The environment
# file follows GNUInstallDirs' rule for the configuration directory: /etc for
# the prefixes / and /usr, /etc/opt/NAME for /opt/NAME, PREFIX/etc elsewhere.
function(tarnel_service_paths prefix)
  string(REGEX REPLACE "/+$" "" prefix "${prefix}")
  if(prefix STREQUAL "" OR prefix STREQUAL "/usr")
    set(etc "/etc")
  elseif(prefix MATCHES "^/opt/[^/]+$")
    set(etc "/etc${prefix}")
  else()
    set(etc "${prefix}/etc")
  endif()
  set(TARNEL_ENV_DIR "${etc}/default" PARENT_SCOPE)
  set(TARNEL_ENV_FILE "${etc}/default/tarnel-gateway" PARENT_SCOPE)
endfunction()
