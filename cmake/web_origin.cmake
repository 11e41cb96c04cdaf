# The maker's web origin: the privacy page is <origin>/privacy/ and the
# feedback service's built-in origin is <origin>. The default is a reserved
# name, so an unconfigured build sends nothing to a stranger.

set(PELORINE_WEB_ORIGIN "https://pelorine.example" CACHE STRING
    "The maker's web origin (https, no path), e.g. https://www.example.com")

include(${CMAKE_SOURCE_DIR}/cmake/https_origin.cmake)
pelorine_check_https_origin(PELORINE_WEB_ORIGIN)
# As browsers write it: host in lower case, no default port.
string(TOLOWER "${PELORINE_WEB_ORIGIN}" PELORINE_WEB_ORIGIN_NORMAL)
string(REGEX REPLACE ":0*443$" "" PELORINE_WEB_ORIGIN_NORMAL "${PELORINE_WEB_ORIGIN_NORMAL}")

configure_file(${CMAKE_SOURCE_DIR}/cmake/web_origin.hpp.in
               ${CMAKE_BINARY_DIR}/generated/config/web_origin.hpp @ONLY)
# The page build reads the origin from this file, so changing it rebuilds the page.
configure_file(${CMAKE_SOURCE_DIR}/cmake/web_origin.txt.in ${CMAKE_BINARY_DIR}/generated/web_origin.txt @ONLY)
set(PELORINE_WEB_ORIGIN_FILE ${CMAKE_BINARY_DIR}/generated/web_origin.txt)
target_include_directories(pelorine_core PUBLIC ${CMAKE_BINARY_DIR}/generated)
