# Build-time settings of the agent. Each is a cache variable with a documented default,
# so a deployment can point the agent at its own servers without touching the code.
set(QUELBRIN_APP_IDENTIFIER "com.quelbrin.agent" CACHE STRING
    "Reverse-domain app identifier: names the settings folder and the single-instance guard")
set(QUELBRIN_DEFAULT_SIGNALING_URL "wss://127.0.0.1:8443/ws" CACHE STRING
    "Signaling URL used when relay discovery fails and QUELBRIN_SERVER is unset")
set(QUELBRIN_DISCOVERY_HOST_PRIMARY "relay.quelbrin.com" CACHE STRING
    "Host of the first built-in relay discovery endpoint")
set(QUELBRIN_DISCOVERY_HOST_SECONDARY "relay2.quelbrin.com" CACHE STRING
    "Host of the second built-in relay discovery endpoint")
set(QUELBRIN_DEFAULT_STUN_HOST "stun.l.google.com" CACHE STRING
    "Host of the public STUN server (port 19302) used when the server's ICE list has none")
# Build folders configured when the setting still carried the port keep that old default.
if(QUELBRIN_DEFAULT_STUN_HOST STREQUAL "stun.l.google.com:19302")
  set_property(CACHE QUELBRIN_DEFAULT_STUN_HOST PROPERTY VALUE "stun.l.google.com")
endif()
# The host alone: the port is fixed, and a host with one would make a URL no ICE agent reads.
if(NOT QUELBRIN_DEFAULT_STUN_HOST MATCHES "^([A-Za-z0-9_.-]+|\\[[0-9A-Fa-f:.]+\\])$")
  message(FATAL_ERROR "QUELBRIN_DEFAULT_STUN_HOST must be a host name or address without a port: "
                      "${QUELBRIN_DEFAULT_STUN_HOST}")
endif()

configure_file(${CMAKE_SOURCE_DIR}/src/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_config.hpp @ONLY)
