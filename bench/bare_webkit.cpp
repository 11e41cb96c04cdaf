// Baseline for bench/desktop_bench.py: two plain WebKitGTK windows showing a
// tiny page, with WebKit's defaults unless asked otherwise. Prints "loaded"
// once both pages have finished loading.
//   bare_webkit [--share-process] [--no-hw-acceleration]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

int loaded = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (++loaded == 2) {
    std::printf("loaded\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool share = false, no_hw = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--share-process") == 0) share = true;
    if (std::strcmp(argv[i], "--no-hw-acceleration") == 0) no_hw = true;
  }
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  WebKitSettings* settings = webkit_settings_new();
  if (no_hw) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebView* first = nullptr;
  const int sizes[2][2] = {{360, 120}, {320, 264}};
  for (int i = 0; i < 2; ++i) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), sizes[i][0], sizes[i][1]);
    WebKitWebView* view =
        share && first != nullptr
            ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings", settings, nullptr))
            : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
    if (first == nullptr) first = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    webkit_web_view_load_html(view, "<!doctype html><html lang=ja><body><div id=root>PELORINE</div></body></html>",
                              "about:blank");
    gtk_widget_show_all(win);
  }
  gtk_main();
  return 0;
}
