# The install prefix check (pelorine_check_install_prefix in
# cmake/desktop_entry.cmake), run by CTest as a script: each prefix of the
# table is checked in a CMake run of its own, which must end as the table says.
#   cmake -DSOURCE_DIR=<repository> -P tests/install_prefix_check.cmake
cmake_minimum_required(VERSION 3.25)

if(DEFINED PREFIX)
  # One case: the check itself, on PREFIX.
  include(${SOURCE_DIR}/cmake/desktop_entry.cmake)
  pelorine_check_install_prefix("${PREFIX}")
  return()
endif()

# prefix|accepted; \n and \t stand for a line break and a tab.
set(cases
  "/opt/PELORINE|yes"
  "/home/user/.local/opt/PELORINE|yes"
  "/opt/My Apps/PELORINE|yes"
  "/opt/a\"b/\$HOME/`x`/a\\b|yes"
  "/opt/日本/PELORINE|yes"
  "/opt/100%|no"
  "/opt/%/PELORINE|no"
  "/opt/%%|no"
  "/opt/a%20b|no"
  "/opt/a\\nb|no"
  "/opt/a\\tb|no")
set(failures 0)
foreach(entry IN LISTS cases)
  string(FIND "${entry}" "|" bar REVERSE)
  string(SUBSTRING "${entry}" 0 ${bar} prefix)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${entry}" ${bar} -1 want)
  string(REPLACE "\\n" "\n" prefix "${prefix}")
  string(REPLACE "\\t" "\t" prefix "${prefix}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} "-DPREFIX=${prefix}"
                          -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE said)
  if(result EQUAL 0)
    set(got yes)
  else()
    set(got no)
  endif()
  if(NOT got STREQUAL want)
    message(SEND_ERROR "'${prefix}': accepted ${got}, expected ${want} ${said}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} install prefix check(s) answered wrongly")
endif()
