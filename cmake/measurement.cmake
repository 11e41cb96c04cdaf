# Measurement settings compiled in.
#
# The measurement service's origin has no run-time override. The default is a
# reserved name, so an unconfigured build talks to nobody.

set(PELORINE_MEASUREMENT_ORIGIN "https://measurement.pelorine.example" CACHE STRING
    "Measurement service origin: https://host[:port], no path, query or user information")

set(_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
if(NOT PELORINE_MEASUREMENT_ORIGIN MATCHES "^https://(${_label}\\.)*${_label}(:[0-9]+)?$")
  message(FATAL_ERROR "PELORINE_MEASUREMENT_ORIGIN must be an https origin without path, query or "
                      "user information (https://host[:port]), got '${PELORINE_MEASUREMENT_ORIGIN}'")
endif()
if(PELORINE_MEASUREMENT_ORIGIN MATCHES ":([0-9]+)$")
  if(CMAKE_MATCH_1 GREATER 65535 OR CMAKE_MATCH_1 EQUAL 0)
    message(FATAL_ERROR "PELORINE_MEASUREMENT_ORIGIN has a port outside 1-65535")
  endif()
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/measurement_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/config/measurement_settings.hpp @ONLY)
target_include_directories(pelorine_core PUBLIC ${CMAKE_BINARY_DIR}/generated)
