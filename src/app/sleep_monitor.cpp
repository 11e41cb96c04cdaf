/*
 * Listens for logind's PrepareForSleep signal on a thread of its own and turns it into the
 * will-sleep and did-wake hooks. start() fills in Impl and spawns the thread; run() connects
 * asynchronously, and on_connected() hands the connection to attach(), which subscribes and takes
 * the first delay inhibitor. The connection, the subscription and the inhibitor descriptor are
 * touched on that thread alone, so the mutex guards just the subscribed flag. The destructor stops
 * the loop, and run() then undoes its own setup before the thread is joined.
 */
#include "app/sleep_monitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread.hpp"

namespace lifecycle {

namespace {
constexpr const char* kLogin1Name = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
}  // namespace

struct SleepMonitor::Impl {
  SleepHooks hooks;
  std::string address;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  guint subscription = 0;
  int inhibitor_fd = -1;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool subscribed = false;

  void status(const std::string& text) {
    if (hooks.on_status) hooks.on_status(text);
  }

  // Blocks the monitor's thread for up to two seconds. A descriptor already held makes this a
  // no-op, so two wakes in a row do not take two inhibitors. A failure leaves inhibitor_fd at -1,
  // and the next wake tries again.
  void take_inhibitor() {
    if (connection == nullptr || inhibitor_fd >= 0) return;
    GUnixFDList* out_fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, kLogin1Name, kLogin1Path, kManagerIface, "Inhibit",
        g_variant_new("(ssss)", "sleep", "PELORINE", "End the focus session before sleep", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &out_fds, nullptr, &error);
    if (reply == nullptr) {
      status(std::string("sleep inhibitor unavailable: ") + (error != nullptr ? error->message : "unknown error"));
      if (error != nullptr) g_error_free(error);
      return;
    }
    // The reply carries an index into the descriptor list, not a descriptor. g_unix_fd_list_get
    // duplicates the entry, so our copy stays open when the list is freed.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (out_fds != nullptr) {
      inhibitor_fd = g_unix_fd_list_get(out_fds, index, nullptr);
      g_object_unref(out_fds);
    }
    g_variant_unref(reply);
  }

  void release_inhibitor() {
    if (inhibitor_fd >= 0) ::close(inhibitor_fd);
    inhibitor_fd = -1;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean going_to_sleep = FALSE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    // The hook must return before the release, because closing the descriptor is what tells logind
    // that it need not wait for us any longer. On wake the new inhibitor is requested before
    // did_wake runs.
    if (going_to_sleep) {
      if (self->hooks.will_sleep) self->hooks.will_sleep();
      self->release_inhibitor();
    } else {
      self->take_inhibitor();
      if (self->hooks.did_wake) self->hooks.did_wake();
    }
  }

  static void on_closed(GDBusConnection*, gboolean, GError* error, gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    self->status(std::string("system bus connection closed") +
                 (error != nullptr ? ": " + std::string(error->message) : ""));
  }

  void attach(GDBusConnection* conn) {
    connection = conn;
    // A closing bus must not end the process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_signal_connect(connection, "closed", G_CALLBACK(on_closed), this);
    // The sender filter keeps other processes from faking the signal.
    subscription =
        g_dbus_connection_signal_subscribe(connection, kLogin1Name, kManagerIface, "PrepareForSleep", kLogin1Path,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // The flag goes up after the Inhibit attempt, so a successful wait_subscribed() means that
    // attempt is over, whether or not it succeeded.
    take_inhibitor();
    {
      std::lock_guard lock(mutex);
      subscribed = true;
    }
    cv.notify_all();
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    GError* error = nullptr;
    GDBusConnection* conn = self->address.empty() ? g_bus_get_finish(result, &error)
                                                  : g_dbus_connection_new_for_address_finish(result, &error);
    if (conn == nullptr) {
      self->status(std::string("no system bus, sleep and wake are not observed: ") +
                   (error != nullptr ? error->message : "unknown error"));
      if (error != nullptr) g_error_free(error);
      return;
    }
    self->attach(conn);
  }

  void run() {
    // Async results and signals go to the context that is thread-default when they are requested;
    // without this push they would land on the global one, which this thread does not run.
    g_main_context_push_thread_default(context);
    if (address.empty()) {
      g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_connected, this);
    } else {
      g_dbus_connection_new_for_address(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, on_connected, this);
    }
    g_main_loop_run(loop);
    if (connection != nullptr) {
      if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection, subscription);
      // The connection from g_bus_get is shared and may outlive this object, so no handler holding
      // this pointer may stay on it.
      g_signal_handlers_disconnect_by_data(connection, this);
      g_object_unref(connection);
      connection = nullptr;
    }
    release_inhibitor();
    // Let pending async callbacks that still reference us run out.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

SleepMonitor::SleepMonitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<SleepMonitor> SleepMonitor::start(SleepHooks hooks, std::string bus_address) {
  auto impl = std::make_unique<Impl>();
  impl->hooks = std::move(hooks);
  impl->address = std::move(bus_address);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // The pointee stays put when the unique_ptr moves into the SleepMonitor, so the thread can keep
  // this pointer until it is joined.
  Impl* raw = impl.get();
  impl->thread = base::spawn_named("pelorine-sleep-watch", [raw] { raw->run(); });
  return std::unique_ptr<SleepMonitor>(new SleepMonitor(std::move(impl)));
}

SleepMonitor::~SleepMonitor() {
  // An idle source on the monitor's own context quits the loop once it runs,
  // even when the thread has not reached g_main_loop_run yet.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  // Waits for a hook that is still running, so the monitor must not be destroyed from inside one.
  // The loop and the context are freed after the join because run() uses them to its end.
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool SleepMonitor::wait_subscribed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [this] { return impl_->subscribed; });
}

}  // namespace lifecycle
