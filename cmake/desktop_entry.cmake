# Refuses an install prefix the bundle's desktop entry cannot name. Called
# at configure, and by `cmake --install` (whose --prefix may name another)
# before it copies anything, so a refused prefix is left empty.
function(pelorine_check_install_prefix prefix)
  if(prefix MATCHES "[\n\r\t]")
    message(FATAL_ERROR "the install prefix holds a line break or tab: no desktop entry can name it")
  endif()
  # The format wants %%, but GLib looks the program up before it undoes
  # that, so its launchers would not list an entry written either way.
  if(prefix MATCHES "%")
    message(FATAL_ERROR "the install prefix holds '%': no desktop entry naming it can be launched")
  endif()
endfunction()

# The desktop entry's Exec and Icon values for a bundle at `prefix`, written
# as the desktop entry format reads them back: the program is one argument
# in double quotes (", `, $ and \ escaped inside them), and every backslash
# of a value is doubled by the format's string escape.
function(pelorine_desktop_entry_values prefix exec_out icon_out)
  pelorine_check_install_prefix("${prefix}")
  set(quoted "${prefix}/bin/pelorine-desktop")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(${exec_out} "\"${quoted}\"" PARENT_SCOPE)
  string(REPLACE "\\" "\\\\" icon "${prefix}/share/icons/hicolor/256x256/apps/com.pelorine.desktop.png")
  set(${icon_out} "${icon}" PARENT_SCOPE)
endfunction()
