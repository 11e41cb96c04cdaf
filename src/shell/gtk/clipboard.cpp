// The system clipboard through GtkClipboard: an image is offered in every
// image format GTK can convert to (image/png among them), and handed to the
// clipboard manager so that it stays after the program exits.
#include <gtk/gtk.h>

#include "shell/clipboard.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/run_on_main.hpp"

namespace shell::gtk {
namespace {

constexpr std::chrono::milliseconds kWriteBound{2'000};

void provide(GtkClipboard*, GtkSelectionData* data, guint, gpointer pixbuf) {
  gtk_selection_data_set_pixbuf(data, static_cast<GdkPixbuf*>(pixbuf));
}
void release(GtkClipboard*, gpointer pixbuf) { g_object_unref(pixbuf); }

// Main thread.
bool offer_image(std::vector<std::uint8_t>& rgba, int width, int height) {
  auto* holder = new std::vector<std::uint8_t>(std::move(rgba));
  GBytes* bytes = g_bytes_new_with_free_func(
      holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, holder);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  if (pixbuf == nullptr) return false;

  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_image_targets(list, 0, TRUE);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // On success the clipboard owns the pixbuf and releases it when replaced.
  bool ok = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), provide, release, pixbuf);
  if (ok) {
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  } else {
    g_object_unref(pixbuf);
  }
  gtk_target_table_free(targets, count);
  return ok;
}

class GtkClipboardWriter final : public Clipboard {
 public:
  explicit GtkClipboardWriter(App& app) : app_(app) {}
  bool write_image(std::vector<std::uint8_t> rgba, int width, int height) override {
    if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return false;
    // A write that has not started within the bound never happens, so the
    // answer always matches what the clipboard holds.
    auto placed = run_on_main_within(
        app_, [rgba = std::move(rgba), width, height]() mutable { return offer_image(rgba, width, height); },
        kWriteBound);
    return placed.value_or(false);
  }

 private:
  App& app_;
};

}  // namespace

std::shared_ptr<Clipboard> GtkShell::clipboard() { return std::make_shared<GtkClipboardWriter>(*this); }

}  // namespace shell::gtk
