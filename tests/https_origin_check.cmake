# The configure-time check of the build's https origins
# (cmake/https_origin.cmake), run by CTest as a script: each origin of the
# table is checked in a CMake run of its own, which must end as the table says.
#   cmake -DSOURCE_DIR=<repository> -P tests/https_origin_check.cmake
cmake_minimum_required(VERSION 3.25)

if(DEFINED ORIGIN)
  # One case: the check itself, on ORIGIN.
  include(${SOURCE_DIR}/cmake/https_origin.cmake)
  set(PELORINE_TEST_ORIGIN "${ORIGIN}")
  pelorine_check_https_origin(PELORINE_TEST_ORIGIN)
  return()
endif()

# origin|accepted
set(cases
  "https://presence.pelorine.example|yes"
  "https://example.org:443|yes"
  "https://example.org:0443|yes"
  "https://127.0.0.1:8443|yes"
  "https://a-b.example:1|yes"
  "https://example.org:65535|yes"
  "https://example.org:0|no"
  "https://example.org:000|no"
  "https://example.org:65536|no"
  "https://example.org:99999999999999999999|no"
  "https://example.org:|no"
  "http://example.org|no"
  "https://example.org/|no"
  "https://example.org/path|no"
  "https://example.org?q|no"
  "https://user@example.org|no"
  "https://-a.example|no"
  "https://|no"
  "|no")
set(failures 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 origin)
  list(GET parts 1 want)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} "-DORIGIN=${origin}"
                          -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE said)
  if(result EQUAL 0)
    set(got yes)
  else()
    set(got no)
  endif()
  if(NOT got STREQUAL want)
    message(SEND_ERROR "'${origin}': accepted ${got}, expected ${want} ${said}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} origin check(s) answered wrongly")
endif()
