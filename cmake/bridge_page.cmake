# The bridge's document-start script lives in its own file, so the browser
# tests run the same text; it is compiled in as a string.
set(_bridge_page ${CMAKE_SOURCE_DIR}/src/shell/bridge_page.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_bridge_page})
file(READ ${_bridge_page} PELORINE_BRIDGE_PAGE_SCRIPT)
if(PELORINE_BRIDGE_PAGE_SCRIPT MATCHES "\\)JS\"")
  message(FATAL_ERROR "src/shell/bridge_page.js must not contain )JS\"")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/bridge_page.hpp.in
               ${CMAKE_BINARY_DIR}/generated/shell/bridge_page.hpp @ONLY)
