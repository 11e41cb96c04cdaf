# Presence settings compiled in.
#
# The built-in presence origin is used unless PELORINE_PRESENCE_ORIGIN says
# otherwise. The default is a reserved name, so an unconfigured build talks to
# nobody.

set(PELORINE_PRESENCE_BUILTIN_ORIGIN "https://presence.pelorine.example" CACHE STRING
    "Built-in presence service origin: https://host[:port], no path, query or user information")

include(${CMAKE_SOURCE_DIR}/cmake/https_origin.cmake)
pelorine_check_https_origin(PELORINE_PRESENCE_BUILTIN_ORIGIN)

configure_file(${CMAKE_SOURCE_DIR}/cmake/presence_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/config/presence_settings.hpp @ONLY)
target_include_directories(pelorine_core PUBLIC ${CMAKE_BINARY_DIR}/generated)
