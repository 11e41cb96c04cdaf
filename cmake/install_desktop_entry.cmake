# Run by `cmake --install`: the desktop entry for the prefix the bundle is
# installed at (the --prefix given then, else the configured one).
# Needs PELORINE_ENTRY_WORK, a folder of the build for the generated file.
include(${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cmake)
pelorine_desktop_entry_values("${CMAKE_INSTALL_PREFIX}" PELORINE_DESKTOP_EXEC PELORINE_DESKTOP_ICON)
file(READ "${CMAKE_CURRENT_LIST_DIR}/com.pelorine.desktop.desktop.in" _entry_template)
file(CONFIGURE OUTPUT "${PELORINE_ENTRY_WORK}/com.pelorine.desktop.desktop" CONTENT "${_entry_template}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${PELORINE_ENTRY_WORK}/com.pelorine.desktop.desktop")
