# `cmake --install` into a staging root: the bundle lays out as the updater
# expects it (program, version file, desktop entry, icons) plus the launcher link.
# Run as: cmake -DBUILD_DIR=... -DSTAGE=... -DPREFIX=... -DVERSION=... -P install_layout.cmake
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
if(NOT entry MATCHES "\nExec=${PREFIX}/bin/pelorine-desktop\n")
  message(FATAL_ERROR "desktop entry does not start the bundle's program")
endif()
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
