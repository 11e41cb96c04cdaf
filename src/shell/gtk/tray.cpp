// The tray on libayatana-appindicator3 (StatusNotifierItem with a dbusmenu;
// the library falls back to an XEmbed icon by itself). The item's
// registration with a StatusNotifierWatcher is followed: an item none took is
// made again a few times, then the program is told once (and once more if a
// watcher takes it after all). Without a session bus or a host the icon does
// not show and the program runs on.
#include "shell/gtk/tray.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <libayatana-appindicator/app-indicator.h>

namespace shell::gtk {
namespace {

constexpr const char* kIconDirName = "com.pelorine.desktop";
constexpr const char* kIconName = "pelorine-tray";

// A directory only we can use: the runtime directory when there is one,
// else the cache directory. Never a shared location such as /tmp.
base::Result<std::string, std::string> private_icon_dir() {
  const char* runtime = g_get_user_runtime_dir();
  const char* cache = g_get_user_cache_dir();
  std::string base = runtime != nullptr && g_getenv("XDG_RUNTIME_DIR") != nullptr ? runtime : cache;
  if (g_mkdir_with_parents(base.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::err("cannot create " + base + ": " + std::strerror(errno));
  }
  // Canonical, so that the tray library's path comparison sees its own text.
  if (char* real = realpath(base.c_str(), nullptr)) {
    base = real;
    free(real);
  }
  std::string dir = base + "/" + kIconDirName;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::err("cannot create " + dir + ": " + std::strerror(errno));
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return base::err(dir + " is not a private directory");
  }
  return dir;
}

base::Result<std::string, std::string> write_icon(const std::string& png) {
  auto dir = private_icon_dir();
  if (!dir.ok()) return dir;
  std::string path = dir.value() + "/" + kIconName + ".png";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::err("cannot write " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < png.size()) {
    ssize_t n = write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return base::err("cannot write " + path);
    }
    done += size_t(n);
  }
  close(fd);
  return dir;
}

}  // namespace

GtkTrayItem::GtkTrayItem(std::string id, GtkWidget* widget, std::shared_ptr<Loop> loop)
    : id_(std::move(id)), widget_(GTK_WIDGET(g_object_ref(widget))), loop_(std::move(loop)) {}

GtkTrayItem::~GtkTrayItem() {
  // The last reference may go on any thread; GTK objects are released on
  // the main loop (or leaked harmlessly once it is gone).
  GtkWidget* widget = widget_;
  if (loop_->on_main()) {
    g_object_unref(widget);
  } else {
    (void)loop_->post([widget] { g_object_unref(widget); });
  }
}

template <class F>
base::Result<void, std::string> GtkTrayItem::request(F fn) {
  if (loop_->on_main()) {
    fn(widget_);
    return {};
  }
  GtkWidget* widget = widget_;
  g_object_ref(widget);
  if (!loop_->post([widget, fn] {
        fn(widget);
        g_object_unref(widget);
      })) {
    g_object_unref(widget);
    return base::err(std::string(kLoopClosed));
  }
  return {};
}

base::Result<void, std::string> GtkTrayItem::set_text(std::string text) {
  return request([text = std::move(text)](GtkWidget* w) { gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str()); });
}

base::Result<void, std::string> GtkTrayItem::set_enabled(bool enabled) {
  return request([enabled](GtkWidget* w) { gtk_widget_set_sensitive(w, enabled); });
}

std::shared_ptr<TrayItem> GtkTray::item(std::string_view id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

GtkTray::~GtkTray() {
  if (bus_wait_ != nullptr) {
    g_cancellable_cancel(bus_wait_);
    g_object_unref(bus_wait_);
  }
  if (indicator_ != nullptr) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (bus_ != nullptr) g_object_unref(bus_);
  if (menu_ != nullptr) g_object_unref(menu_);
}

base::Result<std::shared_ptr<GtkTray>, std::string> GtkTray::create(TrayOptions options, std::shared_ptr<Loop> loop,
                                                                    TrayRegistration registration) {
  auto dir = write_icon(options.icon_png);
  if (!dir.ok()) return base::err(dir.error());
  auto tray = std::shared_ptr<GtkTray>(new GtkTray());
  tray->id_ = std::move(options.id);
  tray->title_ = std::move(options.title);
  tray->icon_dir_ = dir.value();
  tray->on_unregistered_ = std::move(options.on_unregistered);
  tray->on_registered_late_ = std::move(options.on_registered_late);
  tray->registration_ = std::move(registration);
  tray->on_menu_ = std::make_shared<std::function<void(const std::string&)>>(std::move(options.on_menu));
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const auto& entry : options.items) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    struct Activation {
      std::string id;
      std::shared_ptr<std::function<void(const std::string&)>> on_menu;
    };
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* a = static_cast<Activation*>(data);
          if (*a->on_menu) (*a->on_menu)(a->id);
        }),
        new Activation{entry.id, tray->on_menu_}, [](gpointer p, GClosure*) { delete static_cast<Activation*>(p); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), item);
    gtk_widget_show(item);
    tray->items_[entry.id] = std::make_shared<GtkTrayItem>(entry.id, item, loop);
  }
  // The library's fallback icon searches the icon theme's path for our
  // directory and reads past the array's end when it is missing (seen as a
  // crash under AddressSanitizer); with the directory already there, the
  // search stops at it.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray->icon_dir_.c_str());
  tray->make_item();
  return tray;
}

// The library asks for the session bus twice as the item is made: for its
// own connection, and to watch the StatusNotifierWatcher's name. Both answers
// come back from worker threads in either order, and when the name's comes
// first the library builds the watcher's proxy on the connection it does not
// have yet (GIO's critical on g_dbus_proxy_new) and the item never registers.
// With the connection made and held before the item, neither answer waits on
// the bus; what is left of the race, and a watcher that refuses or comes late,
// the registration check below catches by making the item again.
void GtkTray::make_item() {
  ++makings_;
  registered_ = false;
  schedule_check();
  if (bus_ != nullptr) return make_indicator();
  if (bus_wait_ != nullptr) {
    g_cancellable_cancel(bus_wait_);
    g_object_unref(bus_wait_);
  }
  bus_wait_ = g_cancellable_new();
  g_bus_get(
      G_BUS_TYPE_SESSION, bus_wait_,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<GtkTray>> weak(static_cast<std::weak_ptr<GtkTray>*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error != nullptr) g_error_free(error);
        auto tray = weak->lock();
        if (cancelled || !tray) {
          if (bus != nullptr) g_object_unref(bus);
          return;
        }
        g_clear_object(&tray->bus_wait_);
        tray->bus_ = bus;
        // Without a bus the library still shows its own status icon where
        // the desktop has a tray for those.
        tray->make_indicator();
      },
      new std::weak_ptr<GtkTray>(weak_from_this()));
}

void GtkTray::make_indicator() {
  retire_indicator();
  indicator_ =
      app_indicator_new_with_path(id_.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     static_cast<GtkTray*>(data)->connection_changed(connected != FALSE);
                   }),
                   this);
  app_indicator_set_title(indicator_, title_.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// An item whose start went wrong stays held by the reference the library
// took for the proxy it never built, and with it its object path and menu on
// the bus, which the next item needs: it is disposed of here. Its menu server
// is let go first, as the library would release it again in a second dispose.
void GtkTray::retire_indicator() {
  if (indicator_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(indicator_, this);
  g_object_set(indicator_, "dbus-menu-server", nullptr, nullptr);
  g_object_run_dispose(G_OBJECT(indicator_));
  g_object_unref(indicator_);
  indicator_ = nullptr;
}

void GtkTray::schedule_check() {
  const auto delay = registration_.window / (registration_.remakes + 1);
  std::function<void()> check = [weak = weak_from_this()] {
    if (auto tray = weak.lock()) tray->check_registered();
  };
  if (registration_.after) return registration_.after(delay, std::move(check));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(delay.count()),
      +[](gpointer fn) {
        (*static_cast<std::function<void()>*>(fn))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(check)),
      +[](gpointer fn) { delete static_cast<std::function<void()>*>(fn); });
}

void GtkTray::connection_changed(bool connected) {
  registered_ = connected;
  // The program was told none took the item: it hears that one did.
  if (!connected || !gave_up_ || told_late_) return;
  told_late_ = true;
  if (on_registered_late_) on_registered_late_();
}

void GtkTray::check_registered() {
  if (registered_ || gave_up_) return;
  if (makings_ <= registration_.remakes) return make_item();
  gave_up_ = true;
  if (on_unregistered_) on_unregistered_();
}

}  // namespace shell::gtk
