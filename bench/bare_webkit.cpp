// Baseline for bench/desktop_bench.py: two plain WebKitGTK windows showing a
// tiny page, with WebKit's defaults unless asked otherwise. Prints "loaded"
// once both pages have finished loading.
//   bare_webkit [--share-process] [--no-hw-acceleration] [--transparent]
//               [--feed | --feed-batched | --feed-filtered]
// --transparent: RGBA windows with a clear page background on the GL path, as
// the program's capsule and overlay are. --feed: the timer worker's traffic,
// two events four times a second to both windows, one script call per event;
// the page's listener parses each payload. --feed-batched: the same events,
// one call per window and tick carrying both. --feed-filtered: batched, but the
// second window's batch leaves out the timer snapshot (as if its page had no
// listener for it).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int loaded = 0;
WebKitWebView* views[2] = {nullptr, nullptr};
bool batched = false;
bool filtered = false;
unsigned revision = 0;

constexpr const char* kPage =
    "<!doctype html><html lang=ja><body><div id=root>PELORINE</div><script>"
    "const listeners = new Map();"
    "listeners.set('timer-snapshot', (p) => { window.lastRevision = p.revision; });"
    "listeners.set('pelorine-presence-state', (p) => { window.lastCount = p.visibleCount; });"
    "window.deliverOne = (event, text) => { const fn = listeners.get(event); if (fn) fn(JSON.parse(text)); };"
    "window.deliverBatch = (text) => { for (const [event, payload] of JSON.parse(text)) {"
    "  const fn = listeners.get(event); if (fn) fn(payload); } };"
    "</script></body></html>";

// The shapes and sizes of the two payloads the program sends every tick.
std::string timer_payload(unsigned rev) {
  return R"({"state":"idle","planned":0,"remaining":0,"focused":0,"outcome":null,"visit":"absent","generation":0,)"
         R"("focus_sequence":0,"revision":)" +
         std::to_string(rev) +
         R"(,"mode":"fixed","focus_planned":1500,"break_planned":300,"awaiting":null,"end_notice":null})";
}
constexpr const char* kPresencePayload =
    R"({"measurementRevision":0,"visitGeneration":0,"connection":"offline","visibleCount":0,"members":[],)"
    R"("receivedEmote":null})";

void call(WebKitWebView* view, const char* body, GVariantDict* dict) {
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(dict));
  webkit_web_view_call_async_javascript_function(view, body, -1, args, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(args);
}

gboolean tick(gpointer) {
  const std::string timer = timer_payload(++revision);
  for (WebKitWebView* view : views) {
    if (batched) {
      const bool timer_left_out = filtered && view == views[1];
      std::string text = timer_left_out ? std::string("[") : R"([["timer-snapshot",)" + timer + "],";
      text += R"(["pelorine-presence-state",)" + std::string(kPresencePayload) + "]]";
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert(&dict, "batch", "s", text.c_str());
      call(view, "window.deliverBatch(batch);", &dict);
      continue;
    }
    const std::pair<const char*, const char*> events[] = {{"timer-snapshot", timer.c_str()},
                                                          {"pelorine-presence-state", kPresencePayload}};
    for (const auto& [event, payload] : events) {
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert(&dict, "event", "s", event);
      g_variant_dict_insert(&dict, "payload", "s", payload);
      call(view, "window.deliverOne(event, payload);", &dict);
    }
  }
  return G_SOURCE_CONTINUE;
}

bool feed = false;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (++loaded == 2) {
    if (feed) g_timeout_add(250, tick, nullptr);
    std::printf("loaded\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool share = false, no_hw = false, transparent = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--share-process") == 0) share = true;
    if (std::strcmp(argv[i], "--no-hw-acceleration") == 0) no_hw = true;
    if (std::strcmp(argv[i], "--transparent") == 0) transparent = true;
    if (std::strcmp(argv[i], "--feed") == 0) feed = true;
    if (std::strcmp(argv[i], "--feed-batched") == 0) feed = batched = true;
    if (std::strcmp(argv[i], "--feed-filtered") == 0) feed = batched = filtered = true;
  }
  gdk_set_allowed_backends("x11");
  g_setenv("LP_NUM_THREADS", "2", FALSE);  // as the product's shell sets it, so the floor renders alike
  gtk_init(&argc, &argv);
  WebKitSettings* settings = webkit_settings_new();
  if (no_hw) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (transparent)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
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
    views[i] = view;
    if (transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
      gtk_widget_set_app_paintable(win, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    webkit_web_view_load_html(view, kPage, "about:blank");
    gtk_widget_show_all(win);
  }
  gtk_main();
  return 0;
}
