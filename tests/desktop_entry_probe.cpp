// Loads an installed desktop entry as GLib's launchers do, without starting
// anything: GLib must accept it (it looks the program up first), and its
// command line and icon must name the bundle's. Run by install_layout.cmake.
// Usage: desktop_entry_probe <entry file> <program> <icon>
#include <gio/gdesktopappinfo.h>

#include <cstdio>
#include <string>

namespace {

std::string icon_path(GIcon* icon) {
  if (icon == nullptr || !G_IS_FILE_ICON(icon)) return "(not a file)";
  gchar* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
  std::string out = path != nullptr ? path : "(no path)";
  g_free(path);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: desktop_entry_probe <entry file> <program> <icon>\n");
    return 2;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(argv[1]);
  if (info == nullptr) {
    std::fprintf(stderr, "GLib cannot load the desktop entry %s\n", argv[1]);
    return 1;
  }
  int status = 0;
  // The command line split as a launch splits it (the entry has no field
  // codes to expand); g_app_info_get_executable splits at the first space.
  const char* line = g_app_info_get_commandline(G_APP_INFO(info));
  gchar** args = nullptr;
  if (line == nullptr || !g_shell_parse_argv(line, nullptr, &args, nullptr) || args[0] == nullptr ||
      args[1] != nullptr || std::string(args[0]) != argv[2]) {
    std::fprintf(stderr, "GLib would not start '%s' alone from '%s'\n", argv[2], line != nullptr ? line : "");
    status = 1;
  }
  g_strfreev(args);
  const std::string icon = icon_path(g_app_info_get_icon(G_APP_INFO(info)));
  if (icon != argv[3]) {
    std::fprintf(stderr, "GLib reads the icon as '%s', not '%s'\n", icon.c_str(), argv[3]);
    status = 1;
  }
  g_object_unref(info);
  return status;
}
