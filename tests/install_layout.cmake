# `cmake --install` into a staging root: the bundle lays out as the updater
# expects it (program, version file, desktop entry, icons) plus the launcher link.
# Run as: cmake -DBUILD_DIR=... -DSTAGE=... -DPREFIX=... -DVERSION=... -DPROBE=<desktop_entry_probe>
#   -P install_layout.cmake
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(bundle "${STAGE}${PREFIX}")
foreach(f bin/pelorine-desktop version share/applications/com.pelorine.desktop.desktop
          share/icons/hicolor/32x32/apps/com.pelorine.desktop.png
          share/icons/hicolor/128x128/apps/com.pelorine.desktop.png
          share/icons/hicolor/256x256/apps/com.pelorine.desktop.png)
  if(NOT EXISTS "${bundle}/${f}")
    message(FATAL_ERROR "missing from the bundle: ${f}")
  endif()
endforeach()
file(READ "${bundle}/version" v)
if(NOT v STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "version file holds '${v}'")
endif()
file(READ "${bundle}/share/applications/com.pelorine.desktop.desktop" entry)
if(PREFIX MATCHES "^[A-Za-z0-9/._-]+$" AND NOT entry MATCHES "\nExec=\"${PREFIX}/bin/pelorine-desktop\"\n")
  message(FATAL_ERROR "desktop entry does not start the bundle's program")
endif()
find_program(VALIDATE desktop-file-validate)
if(NOT VALIDATE)
  message(FATAL_ERROR "desktop-file-validate is missing (Debian package desktop-file-utils)")
endif()
function(validate_entry file)
  execute_process(COMMAND "${VALIDATE}" "${file}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR out MATCHES "error:")
    message(FATAL_ERROR "desktop-file-validate refuses ${file}:\n${out}")
  endif()
endfunction()
validate_entry("${bundle}/share/applications/com.pelorine.desktop.desktop")
# The bundle lies outside the icon theme's search path, so the entry names
# its icon by absolute path.
if(NOT entry MATCHES "\nIcon=([^\n]*)\n")
  message(FATAL_ERROR "desktop entry has no Icon=")
endif()
set(icon "${CMAKE_MATCH_1}")
string(FIND "${icon}" "${PREFIX}/share/icons/" icon_at)
if(NOT icon_at EQUAL 0 OR NOT EXISTS "${STAGE}${icon}" OR IS_DIRECTORY "${STAGE}${icon}")
  message(FATAL_ERROR "desktop entry's Icon=${icon} is not a file in the bundle")
endif()
file(GLOB links "${STAGE}/*/share/applications/*.desktop" "${STAGE}/*/*/share/applications/*.desktop"
     "${STAGE}/*/*/*/share/applications/*.desktop")
list(FILTER links EXCLUDE REGEX "^${bundle}/")
if(NOT links)
  message(FATAL_ERROR "no launcher link to the desktop entry")
endif()
file(REMOVE_RECURSE "${STAGE}")

# The Exec value of an entry: the program as one quoted argument, whatever
# the prefix holds (the entry format's own escapes, then its string escape).
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/desktop_entry.cmake)
set(tail "/bin/pelorine-desktop")
foreach(case IN ITEMS
    "/opt/PELORINE|\"/opt/PELORINE${tail}\""
    "/opt/My Apps/PELORINE|\"/opt/My Apps/PELORINE${tail}\""
    "/opt/a\"b|\"/opt/a\\\\\"b${tail}\""
    "/opt/a\\b|\"/opt/a\\\\\\\\b${tail}\""
    "/opt/\$HOME|\"/opt/\\\\\$HOME${tail}\""
    "/opt/`x`|\"/opt/\\\\`x\\\\`${tail}\"")
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} prefix)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 expected)
  pelorine_desktop_entry_values("${prefix}" exec icon)
  if(NOT exec STREQUAL expected)
    message(FATAL_ERROR "Exec for '${prefix}' is '${exec}', expected '${expected}'")
  endif()
  file(WRITE "${STAGE}-entry/case.desktop"
       "[Desktop Entry]\nType=Application\nName=PELORINE\nExec=${exec}\nIcon=${icon}\n")
  validate_entry("${STAGE}-entry/case.desktop")
endforeach()
file(REMOVE_RECURSE "${STAGE}-entry")

# A prefix with '%' is refused (the entry format wants %%, which GLib's
# launchers look up as it stands) before anything is copied: nothing of the
# bundle, nor the launcher link, is left behind.
set(odd "${PREFIX} test 100%")
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                        --prefix "${odd}"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "holds '%'")
  message(FATAL_ERROR "cmake --install --prefix '${odd}' was not refused (${rc}):\n${err}")
endif()
file(GLOB_RECURSE left LIST_DIRECTORIES true "${STAGE}/*")
if(left)
  message(FATAL_ERROR "cmake --install --prefix '${odd}' was refused after copying:\n${left}")
endif()
file(REMOVE_RECURSE "${STAGE}")

# Installed at a prefix with a space and a '$', then moved there for real:
# GLib loads the entry and reads back that program and icon.
set(spaced "${STAGE}-glib/odd dir \$HOME/PELORINE")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install "${BUILD_DIR}"
                        --prefix "${spaced}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install --prefix '${spaced}' failed: ${rc}")
endif()
file(REMOVE_RECURSE "${STAGE}-glib")
get_filename_component(spaced_parent "${spaced}" DIRECTORY)
file(MAKE_DIRECTORY "${spaced_parent}")
file(RENAME "${STAGE}${spaced}" "${spaced}")
set(entry_file "${spaced}/share/applications/com.pelorine.desktop.desktop")
validate_entry("${entry_file}")
execute_process(COMMAND "${PROBE}" "${entry_file}" "${spaced}${tail}"
                        "${spaced}/share/icons/hicolor/256x256/apps/com.pelorine.desktop.png"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "GLib does not launch the entry installed at '${spaced}' (${rc}):\n${out}")
endif()
file(REMOVE_RECURSE "${STAGE}" "${STAGE}-glib")
