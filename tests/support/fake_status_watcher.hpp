/*
 * Runs a private GLib main loop on a worker thread that answers D-Bus calls, while the test thread
 * makes blocking calls on the same connection. The constructor returns only after that thread has
 * finished its setup, and the destructor stops the loop and joins it. Registrations arrive on the
 * worker thread and are handed to the test through fields guarded by one mutex, with a condition
 * variable to wake waiters. A test normally waits for the item, asks for its menu path, reads the
 * menu and then clicks by label, because a click relies on ids gathered by the menu read.
 */
#pragma once
// A StatusNotifierWatcher on the session bus for the desktop tests: a tray
// item registers with it, and the test reads and clicks the item's menu.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// A StatusNotifierWatcher of our own on the session bus: it records the item
// that registers and reads and clicks its menu over dbusmenu, as a desktop's
// tray host would.
class FakeWatcher {
 public:
  FakeWatcher() {
    // The wait below also publishes bus_ and loop_: the worker writes them before it sets started_
    // under the mutex, so later calls on the test thread may read them without locking.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return started_; });
  }
  ~FakeWatcher() {
    // The worker's callbacks use this object, so the thread has to be joined before any member is
    // destroyed. The connection is closed on that thread once the loop returns.
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }
  // May still be false just after construction, since the name is granted in a callback that needs
  // the loop running. Nothing sets it back to false.
  bool owns_name() {
    std::lock_guard lock(m_);
    return owned_;
  }
  // The next n registrations are answered with an error, as a host that is
  // not ready would.
  void refuse_next(int n) {
    // Replaces what is left of an earlier count instead of adding to it. After refuse_next(2), two
    // registrations fail and raise refusals_ to 2, and the third is recorded.
    std::lock_guard lock(m_);
    refuse_ = n;
  }
  // Registrations taken and refused so far.
  int registrations() {
    std::lock_guard lock(m_);
    return registrations_;
  }
  int refusals() {
    std::lock_guard lock(m_);
    return refusals_;
  }
  // The registered item's bus name and object path, once there is one.
  std::optional<std::pair<std::string, std::string>> item(std::chrono::seconds timeout) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, timeout, [&] { return !item_service_.empty(); });
    // Checked again because the wait also ends on timeout. With several registrations, the latest
    // one is returned.
    if (item_service_.empty()) return std::nullopt;
    return std::make_pair(item_service_, item_path_);
  }

  // Menu entries in order: label and enabled flag (separators left out).
  std::vector<std::pair<std::string, bool>> menu(const std::string& service, const std::string& menu_path) {
    std::vector<std::pair<std::string, bool>> out;
    GError* error = nullptr;
    // Parent 0 is the menu root, depth -1 asks for the whole tree, and the empty name list asks
    // for all properties. The reply holds a revision and the root as (id, properties, children);
    // only the root's direct children are read below, so entries inside submenus are not listed.
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                    G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "GetLayout: " << error->message;
      g_error_free(error);
      return out;
    }
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child is wrapped in a variant inside the array, so it is unboxed before its id and
      // properties can be read. Both references are released at the end of the pass.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      // A lookup leaves its variable untouched when the property is absent, so these initial
      // values act as defaults: no label, an ordinary entry, enabled. The "&s" strings are
      // borrowed from props and must be used before it is released.
      const char* label = nullptr;
      const char* type = nullptr;
      gboolean enabled = TRUE;
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "enabled", "b", &enabled);
      if (type == nullptr || std::string(type) != "separator") {
        out.emplace_back(label != nullptr ? label : "", enabled != FALSE);
        // Disabled entries are stored too. If two entries share a label, the later id wins, and
        // labels from earlier reads stay in the map.
        ids_[label != nullptr ? label : ""] = id;
      }
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }

  void click(const std::string& service, const std::string& menu_path, const std::string& label) {
    // Needs an earlier menu() call that saw this label. A failed assertion returns from this
    // function only, so the calling test goes on.
    ASSERT_TRUE(ids_.count(label)) << label;
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", ids_[label], "clicked", g_variant_new_int32(0), guint32(0)),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << "Event: " << error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }

  // Reads a string-like property of the item, such as an object path. A failed call records a test
  // failure and gives an empty string.
  std::string property_path(const std::string& service, const std::string& path, const char* name) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << name << ": " << error->message;
      g_error_free(error);
      return {};
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Copied into a std::string before the variant that owns the characters is released.
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  void run() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers object calls and name callbacks to the context that is the thread default at
    // registration, so this must come before the connection and registrations below.
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    // A connection of its own, closed when the watcher goes: the name and the
    // object go with it, so a later watcher in this process can take them.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address != nullptr) {
      bus_ =
          g_dbus_connection_new_for_address_sync(address,
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, nullptr);
      g_free(address);
    }
    if (bus_ != nullptr) {
      // Closing this connection must not end the test process.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
      // The object is exported before the name is requested, so a client that sees the name appear
      // finds the object in place.
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(info);
      // Without special flags, a request for a name that is already taken waits in the bus's
      // queue, and owned_ stays false until the name is granted.
      g_bus_own_name_on_connection(
          bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer p) {
            auto* self = static_cast<FakeWatcher*>(p);
            std::lock_guard lock(self->m_);
            self->owned_ = true;
          },
          nullptr, this, nullptr);
    }
    {
      // Set even when no connection could be made, otherwise the constructor would wait forever.
      std::lock_guard lock(m_);
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void on_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer p) {
    auto* self = static_cast<FakeWatcher*>(p);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(self->m_);
      // A refused call leaves the recorded item alone and wakes nobody. It returns early because
      // an invocation may be answered only once, and the success reply is at the end.
      if (self->refuse_ > 0) {
        --self->refuse_;
        ++self->refusals_;
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "not ready");
        return;
      }
      ++self->registrations_;
      // The item gives either its bus name or its object path.
      if (service[0] == '/') {
        self->item_service_ = sender;
        self->item_path_ = service;
      } else {
        self->item_service_ = service;
        self->item_path_ = "/StatusNotifierItem";
      }
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
      self->cv_.notify_all();
    }
    // Also answers RegisterStatusNotifierHost, which succeeds without recording anything.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer p) {
    auto* self = static_cast<FakeWatcher*>(p);
    // Always true, so an item that checks for a host before showing itself finds one.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Held until the variant has copied the string, since a new registration could replace it. The
    // explicit length gives an empty array before the first registration.
    std::lock_guard lock(self->m_);
    const char* items[] = {self->item_service_.c_str(), nullptr};
    return g_variant_new_strv(items, self->item_service_.empty() ? 0 : 1);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  // Stays null when the session bus can't be reached; menu(), click() and property_path() need it
  // set.
  GDBusConnection* bus_ = nullptr;
  // Guards the flags, counters and item fields below, but not ids_, which only menu() and click()
  // touch on the caller's thread.
  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  bool owned_ = false;
  int refuse_ = 0, registrations_ = 0, refusals_ = 0;
  std::string item_service_, item_path_;
  std::map<std::string, gint32> ids_;
};

}  // namespace testing_support
