# Update settings and the install layout.
#
# The bundle is one directory, /opt/PELORINE unless CMAKE_INSTALL_PREFIX says
# otherwise; the program updates itself only when it runs as
# <prefix>/bin/pelorine-desktop, a path compiled in from the prefix.

set(PELORINE_UPDATE_HOST "updates.pelorine.example" CACHE STRING
    "DNS name of the update host (the feed is https://<host>/pilot/latest.json)")
set(PELORINE_UPDATE_PUBKEY "" CACHE STRING
    "base64 of the minisign public key file that signs releases (152 characters); empty: no updates")

set(_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
string(LENGTH "${PELORINE_UPDATE_HOST}" _host_len)
if(NOT PELORINE_UPDATE_HOST MATCHES "^(${_label}\\.)*${_label}$" OR _host_len GREATER 253)
  message(FATAL_ERROR "PELORINE_UPDATE_HOST must be a DNS name, got '${PELORINE_UPDATE_HOST}'")
endif()
string(REPLACE "." ";" _labels "${PELORINE_UPDATE_HOST}")
foreach(_l IN LISTS _labels)
  string(LENGTH "${_l}" _l_len)
  if(_l_len GREATER 63)
    message(FATAL_ERROR "PELORINE_UPDATE_HOST has a label longer than 63 characters")
  endif()
endforeach()
if(NOT PELORINE_UPDATE_PUBKEY STREQUAL "")
  string(LENGTH "${PELORINE_UPDATE_PUBKEY}" _key_len)
  if(NOT _key_len EQUAL 152 OR NOT PELORINE_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "PELORINE_UPDATE_PUBKEY must be 152 characters of base64 (a minisign public key file)")
  endif()
endif()
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
  message(FATAL_ERROR "CMAKE_INSTALL_PREFIX must be an absolute path")
endif()
include(${CMAKE_SOURCE_DIR}/cmake/desktop_entry.cmake)
pelorine_check_install_prefix("${CMAKE_INSTALL_PREFIX}")

set(PELORINE_INSTALL_PATH "${CMAKE_INSTALL_PREFIX}/bin/pelorine-desktop")
configure_file(${CMAKE_SOURCE_DIR}/cmake/update_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/config/update_settings.hpp @ONLY)
target_include_directories(pelorine_core PUBLIC ${CMAKE_BINARY_DIR}/generated)

pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(pelorine_core PUBLIC PkgConfig::ARCHIVE)

# The fuzz build stops here: it has no program to bundle.
if(PELORINE_FUZZ)
  return()
endif()

# The bundle: program, version, desktop entry and icons. The first rule
# checks the prefix `cmake --install` was given before any file is copied.
file(WRITE ${CMAKE_BINARY_DIR}/bundle/version "${PROJECT_VERSION}\n")
install(CODE "include(\"${CMAKE_SOURCE_DIR}/cmake/desktop_entry.cmake\")
  pelorine_check_install_prefix(\"\${CMAKE_INSTALL_PREFIX}\")")
install(TARGETS pelorine-desktop RUNTIME DESTINATION bin)
install(FILES ${CMAKE_BINARY_DIR}/bundle/version DESTINATION .)
# The entry names the program where it is installed, so it is written then.
install(CODE "set(PELORINE_ENTRY_WORK \"${CMAKE_BINARY_DIR}/bundle/entry\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_desktop_entry.cmake\")")
foreach(_icon IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" _icon "${_icon}")
  list(GET _icon 0 _dir)
  list(GET _icon 1 _file)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${_file} DESTINATION share/icons/hicolor/${_dir}/apps
          RENAME com.pelorine.desktop.png)
endforeach()

# Where the desktop's launcher finds the entry: a link to the bundle's copy.
if(CMAKE_INSTALL_PREFIX MATCHES "^$ENV{HOME}/")
  set(_entry_default "$ENV{HOME}/.local/share/applications")
else()
  set(_entry_default "/usr/local/share/applications")
endif()
set(PELORINE_DESKTOP_ENTRY_LINK_DIR "${_entry_default}" CACHE PATH
    "Directory that receives a link to the bundle's desktop entry on install (empty: none)")
if(PELORINE_DESKTOP_ENTRY_LINK_DIR)
  install(CODE "
    set(_dir \"\$ENV{DESTDIR}${PELORINE_DESKTOP_ENTRY_LINK_DIR}\")
    file(MAKE_DIRECTORY \"\${_dir}\")
    file(CREATE_LINK \"\${CMAKE_INSTALL_PREFIX}/share/applications/com.pelorine.desktop.desktop\"
         \"\${_dir}/com.pelorine.desktop.desktop\" SYMBOLIC)
    message(STATUS \"Linked: \${_dir}/com.pelorine.desktop.desktop\")")
endif()

# The default window icon: icons/32x32.png as 4096 RGBA bytes in program data.
find_package(PNG REQUIRED)
add_executable(pelorine_icongen ${CMAKE_SOURCE_DIR}/tools/icongen/icongen.cpp)
target_compile_options(pelorine_icongen PRIVATE -fno-sanitize=all)
target_link_options(pelorine_icongen PRIVATE -fno-sanitize=all)
target_link_libraries(pelorine_icongen PRIVATE PNG::PNG)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/default_window_icon.cpp
  COMMAND pelorine_icongen ${CMAKE_SOURCE_DIR}/icons/32x32.png ${CMAKE_BINARY_DIR}/generated/default_window_icon.cpp
  DEPENDS pelorine_icongen ${CMAKE_SOURCE_DIR}/icons/32x32.png
  COMMENT "Decoding the default window icon")
add_library(pelorine_window_icon STATIC ${CMAKE_BINARY_DIR}/generated/default_window_icon.cpp)
target_link_libraries(pelorine-desktop PRIVATE pelorine_window_icon)
