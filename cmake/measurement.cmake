# Measurement settings compiled in.
#
# The measurement service's origin has no run-time override. The default is a
# reserved name, so an unconfigured build talks to nobody.

set(PELORINE_MEASUREMENT_ORIGIN "https://measurement.pelorine.example" CACHE STRING
    "Measurement service origin: https://host[:port], no path, query or user information")

include(${CMAKE_SOURCE_DIR}/cmake/https_origin.cmake)
pelorine_check_https_origin(PELORINE_MEASUREMENT_ORIGIN)

configure_file(${CMAKE_SOURCE_DIR}/cmake/measurement_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/config/measurement_settings.hpp @ONLY)
target_include_directories(pelorine_core PUBLIC ${CMAKE_BINARY_DIR}/generated)
