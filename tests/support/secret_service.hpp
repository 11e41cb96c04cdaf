#pragma once
// A private D-Bus session bus, optionally with GNOME Keyring on it as the
// Secret Service, for tests of the keychain store. Nothing touches the user's
// own session or keyrings: the daemon keeps its files in a temporary home.
#include <gio/gio.h>
#include <stdlib.h>
#include <atomic>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace testing_support {

// dbus-daemon with its own configuration: no standard service directories, so
// nothing on this machine is activated by accident. `activatable_secrets_exec`
// makes org.freedesktop.secrets activatable with that command line.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(std::optional<std::string> activatable_secrets_exec = std::nullopt) {
    std::string services;
    if (activatable_secrets_exec) {
      std::filesystem::create_directories(dir_ / "services");
      std::ofstream(dir_ / "services" / "org.freedesktop.secrets.service")
          << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << *activatable_secrets_exec << "\n";
      services = "<servicedir>" + (dir_ / "services").string() + "</servicedir>";
    }
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_.path().string() << "</listen><auth>EXTERNAL</auth>" << services
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = std::make_unique<Subprocess>("/usr/bin/dbus-daemon",
                                           std::vector<std::string>{"--config-file=" + (dir_ / "bus.conf").string(),
                                                                    "--nofork", "--nopidfile", "--print-address"},
                                           std::map<std::string, std::string>{});
    if (daemon_->read_until("\n", std::chrono::seconds(10))) {
      address_ = daemon_->output().substr(0, daemon_->output().find('\n'));
    }
  }
  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<Subprocess> daemon_;
  std::string address_;
};

// gnome-keyring-daemon (secrets component only) on the given bus, with its login
// keyring created and unlocked from a password on standard input, and made the
// default collection.
class KeyringDaemon {
 public:
  explicit KeyringDaemon(const std::string& bus_address) : bus_address_(bus_address) {
    std::filesystem::create_directories(home_ / "runtime");
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
    daemon_ = std::make_unique<Subprocess>(
        "/usr/bin/gnome-keyring-daemon", std::vector<std::string>{"--foreground", "--unlock", "--components=secrets"},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_address},
                                           {"HOME", home_.path().string()},
                                           {"XDG_DATA_HOME", (home_ / "data").string()},
                                           {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                           {"XDG_RUNTIME_DIR", (home_ / "runtime").string()}},
        std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"});
    daemon_->write_line("");
    daemon_->close_stdin();
    ready_ = wait_for_default_collection();
  }
  bool ready() const { return ready_; }

  // Calls the Secret Service directly, beside the code under test.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                 const char* reply_type) const {
    GDBusConnection* conn = connect();
    if (conn == nullptr) return nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(conn, "org.freedesktop.secrets", path, interface, method, args,
                                    G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return reply;
  }

  // Locks the default collection; unlocking it again would need the user, and
  // there is no prompter on the private bus.
  bool lock_default_collection() const {
    GVariant* path = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                          g_variant_new("(s)", "default"), "(o)");
    if (path == nullptr) return false;
    const gchar* collection = nullptr;
    g_variant_get(path, "(&o)", &collection);
    const gchar* objects[] = {collection, nullptr};
    GVariant* locked = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                            g_variant_new("(^ao)", objects), "(aoo)");
    g_variant_unref(path);
    if (locked == nullptr) return false;
    g_variant_unref(locked);
    return true;
  }

  // Item paths matching the attributes: {unlocked, locked} counts.
  std::pair<std::size_t, std::size_t> count_items(const std::map<std::string, std::string>& attributes) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : attributes) g_variant_builder_add(&builder, "{ss}", k.c_str(), v.c_str());
    GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                           g_variant_new("(a{ss})", &builder), "(aoao)");
    if (reply == nullptr) return {0, 0};
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    std::pair<std::size_t, std::size_t> counts{g_variant_n_children(unlocked), g_variant_n_children(locked)};
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return counts;
  }

 private:
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        bus_address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  // The daemon claims its name and then creates the login keyring; it is usable
  // once the default alias resolves.
  bool wait_for_default_collection() const {
    auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(15));
    while (std::chrono::steady_clock::now() < deadline) {
      GDBusConnection* conn = connect();
      if (conn != nullptr) {
        GVariant* owner =
            g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (owner != nullptr) {
          g_variant_get(owner, "(b)", &owned);
          g_variant_unref(owner);
        }
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
        if (owned) {
          GVariant* alias = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                 g_variant_new("(s)", "default"), "(o)");
          if (alias != nullptr) {
            const gchar* path = nullptr;
            g_variant_get(alias, "(&o)", &path);
            bool has_default = g_strcmp0(path, "/") != 0;
            g_variant_unref(alias);
            if (has_default) return true;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string bus_address_;
  TempDir home_;
  std::unique_ptr<Subprocess> daemon_;
  bool ready_ = false;
};

// Owns the Secret Service's name on the given bus and never answers: every
// method call to it is dropped unread, like a keyring stuck behind an unlock
// prompt or a wedged daemon.
class UnresponsiveSecretService {
 public:
  explicit UnresponsiveSecretService(const std::string& bus_address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) return;
    g_dbus_connection_add_filter(connection_, drop_method_calls, &calls_, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    owned_ = result == 1;  // PRIMARY_OWNER
  }
  ~UnresponsiveSecretService() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  UnresponsiveSecretService(const UnresponsiveSecretService&) = delete;
  UnresponsiveSecretService& operator=(const UnresponsiveSecretService&) = delete;
  bool ready() const { return owned_; }
  // Method calls that reached it so far.
  int calls() const { return calls_.load(); }

 private:
  static GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer calls) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      static_cast<std::atomic<int>*>(calls)->fetch_add(1);
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
  std::atomic<int> calls_{0};
};

// Points this process's session bus at `address` while it lives. Connections
// to the session bus are made afresh once no one holds the previous one, which
// the keychain store never keeps between calls.
class SessionBusOverride {
 public:
  explicit SessionBusOverride(const std::string& address) {
    if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SessionBusOverride() {
    if (previous_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  SessionBusOverride(const SessionBusOverride&) = delete;
  SessionBusOverride& operator=(const SessionBusOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace testing_support
