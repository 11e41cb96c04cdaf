// The sleep monitor against a private bus with a stand-in for logind.
#include "app/sleep_monitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "support/subprocess.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;

// GDBus checks incoming calls against this XML, so Inhibit must keep the four strings in and the
// one descriptor index out that the monitor sends and expects.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)";

// Opens a separate connection with its own unique name, so a test can have several peers on one
// bus. Answers null on failure; the caller owns the reference.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Owns org.freedesktop.login1 on the private bus, hands out inhibitor fds
// (the write end of a pipe) and emits PrepareForSleep.
class FakeLogind {
 public:
  // Waiting on the future keeps the promise, captured by reference, alive until the thread has
  // used it. It also means that the object is registered and the name request is over before a
  // test starts its monitor.
  explicit FakeLogind(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<void> ready;
    auto ready_f = ready.get_future();
    thread_ = std::thread([this, address, &ready] {
      g_main_context_push_thread_default(ctx_);
      conn_ = connect(address);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeLogind::on_method, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn_, "/org/freedesktop/login1", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(info);
      // The object is registered before the name is requested, so a client that finds the name
      // also finds Inhibit.
      GVariant* r =
          g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
      ready.set_value();
      g_main_loop_run(loop_);
      g_object_unref(conn_);
      g_main_context_pop_thread_default(ctx_);
    });
    ready_f.wait();
  }
  ~FakeLogind() {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, ctx_);
    g_source_unref(quit);
    thread_.join();
    // Once the thread is joined, on_method() can add no more read ends.
    for (int fd : read_ends_) ::close(fd);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // Broadcasts from the connection that asked for the logind name, so the signal passes the
  // monitor's sender filter. The flush sends it out before the caller goes on.
  void emit(bool sleeping) {
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }
  int inhibit_calls() const { return calls_.load(); }
  // True when every inhibitor handed out so far has been closed by the client.
  bool all_released() {
    std::lock_guard lock(m_);
    for (int fd : read_ends_) {
      pollfd p{fd, POLLIN, 0};
      // While the write end is open, poll returns 0 after 1 ms and the answer is false; once its
      // last copy is closed, poll reports POLLHUP and the next descriptor is checked. With nothing
      // handed out yet the answer is true, so a test has to wait for an Inhibit call first.
      if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLIN)) == 0) return false;
    }
    return true;
  }
  bool wait_calls(int n) {
    (void)testing_support::eventually([&] { return calls_.load() >= n; }, 10s, 10ms);
    return calls_.load() >= n;
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* self = static_cast<FakeLogind*>(user_data);
    if (g_strcmp0(method, "Inhibit") != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    GUnixFDList* list = g_unix_fd_list_new();
    // The list holds a duplicate of the write end, so this side closes its own at once. When the
    // reply is sent and the list is freed, the client has the last copy, and closing it shows as a
    // hang-up on the read end.
    gint index = g_unix_fd_list_append(list, fds[1], nullptr);
    ::close(fds[1]);
    {
      std::lock_guard lock(self->m_);
      self->read_ends_.push_back(fds[0]);
    }
    // Counted before the reply goes out, so an Inhibit call that has returned to the client is
    // already in the count.
    self->calls_.fetch_add(1);
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
    g_object_unref(list);
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::vector<int> read_ends_;
  std::atomic<int> calls_{0};
};

class PrivateBus {
 public:
  // With --nofork the daemon stays the process that Subprocess started, and --print-address makes
  // it write its address as a line of output. No line within 10 seconds leaves the address empty,
  // which the tests check before they go on.
  PrivateBus() : daemon_("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address"}, {}) {
    if (daemon_.read_until("\n", 10s)) {
      address_ = daemon_.output().substr(0, daemon_.output().find('\n'));
    }
  }
  const std::string& address() const { return address_; }

 private:
  testing_support::Subprocess daemon_;
  std::string address_;
};

struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  void add(std::string s) {
    {
      std::lock_guard lock(m);
      calls.push_back(std::move(s));
    }
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, testing_support::scaled(10s), [&] { return calls.size() >= n; });
  }
};

TEST(SleepMonitor, WillSleepRunsWhileTheInhibitorIsHeldThenWakeRetakesIt) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeLogind logind(bus.address());
  Recorder rec;
  std::atomic<bool> held_during_work{false};
  // The monitor is declared last, so it is destroyed first and its thread is joined before the
  // objects that the hooks capture go away.
  auto monitor = lifecycle::SleepMonitor::start({.will_sleep =
                                                     [&] {
                                                       // One inhibitor is out at this point, so
                                                       // all_released() stays false for as long as the
                                                       // monitor holds it.
                                                       held_during_work = !logind.all_released();
                                                       rec.add("will_sleep");
                                                     },
                                                 .did_wake = [&] { rec.add("did_wake"); },
                                                 .on_status = [&](const std::string& s) { rec.add("status:" + s); }},
                                                bus.address());
  ASSERT_TRUE(monitor->wait_subscribed(10s));
  ASSERT_TRUE(logind.wait_calls(1));

  logind.emit(true);
  ASSERT_TRUE(rec.wait_for(1));
  EXPECT_TRUE(held_during_work.load()) << "the delay inhibitor is kept until the work returned";
  (void)testing_support::eventually([&] { return logind.all_released(); }, 10s, 10ms);
  EXPECT_TRUE(logind.all_released());

  logind.emit(false);
  ASSERT_TRUE(rec.wait_for(2));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"will_sleep", "did_wake"}));
  // take_inhibitor() runs before did_wake, so the second call is already counted when the hook is
  // recorded.
  EXPECT_EQ(logind.inhibit_calls(), 2) << "a new inhibitor is taken after wake";
}

TEST(SleepMonitor, IgnoresTheSignalFromAnyoneButLogind) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeLogind logind(bus.address());
  Recorder rec;
  auto monitor = lifecycle::SleepMonitor::start(
      {.will_sleep = [&] { rec.add("will_sleep"); }, .did_wake = [&] { rec.add("did_wake"); }, .on_status = {}},
      bus.address());
  ASSERT_TRUE(monitor->wait_subscribed(10s));
  // This peer sends the same path, interface and member, but it does not own the logind name.
  GDBusConnection* spoofer = connect(bus.address());
  ASSERT_NE(spoofer, nullptr);
  g_dbus_connection_emit_signal(spoofer, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", g_variant_new("(b)", TRUE), nullptr);
  g_dbus_connection_flush_sync(spoofer, nullptr, nullptr);
  // A genuine wake after the spoofed sleep proves the spoof was not delivered.
  logind.emit(false);
  ASSERT_TRUE(rec.wait_for(1));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"did_wake"}));
  g_object_unref(spoofer);
}

TEST(SleepMonitor, NoBusMeansNoNotificationsAndNoFailure) {
  Recorder rec;
  auto monitor = lifecycle::SleepMonitor::start(
      {.will_sleep = {}, .did_wake = {}, .on_status = [&](const std::string& s) { rec.add(s); }},
      "unix:path=/nonexistent/pelorine-test-bus");
  // The failed connection still reaches on_connected(), which reports it and leaves the loop
  // running until the destructor stops it.
  ASSERT_TRUE(rec.wait_for(1));
  EXPECT_NE(rec.calls[0].find("no system bus"), std::string::npos);
  // attach() never runs without a connection, so a zero timeout is enough: the flag cannot go up
  // later.
  EXPECT_FALSE(monitor->wait_subscribed(0ms));
}

}  // namespace
