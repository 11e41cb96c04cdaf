#include "base/presence/keychain/secret_service_keychain_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <utility>

#include "base/cancel_after.hpp"

namespace presence::keychain {

namespace {

// Shared by every thread; keychain calls are few and slow, so one mutex is
// plenty. Never destroyed: a worker may still be inside a call at exit.
struct OpenRuns {
  std::mutex mutex;
  int count = 0;
  bool stuck = false;
};

OpenRuns& open_runs() {
  static auto* runs = new OpenRuns;
  return *runs;
}

}  // namespace

KeychainRun::KeychainRun() {
  auto& runs = open_runs();
  std::lock_guard lock(runs.mutex);
  ++runs.count;
}

KeychainRun::~KeychainRun() {
  auto& runs = open_runs();
  std::lock_guard lock(runs.mutex);
  if (--runs.count == 0) runs.stuck = false;
}

bool KeychainRun::current_is_stuck() {
  auto& runs = open_runs();
  std::lock_guard lock(runs.mutex);
  return runs.stuck;
}

void KeychainRun::note_ran_out() {
  auto& runs = open_runs();
  std::lock_guard lock(runs.mutex);
  if (runs.count > 0) runs.stuck = true;
}

namespace {

using credential::CredentialError;
using credential::SecretBytes;

constexpr const char* kContentType = "application/octet-stream";

// Items are found by (service, account), like generic passwords. The schema
// name is stored with each item too, so another program's items that happen to
// use the same attribute names never match. Items are not synchronised to other
// devices: the Secret Service has no such notion, so there is no attribute for it.
const SecretSchema* generic_password_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.pelorine.desktop.GenericPassword";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// One Secret Service proxy for the duration of one call, on the session bus.
// The store keeps no state: a restarted keyring daemon costs nothing beyond the
// call that found it gone. The bus connection is the process's shared one; it
// must not end the process when the bus goes away, so that is switched off
// whenever it is taken. Everything GLib dispatches for the proxy runs on a
// private main context that is drained before the call returns, so nothing
// lands on the GTK main loop.
//
// Every blocking step takes the call's cancellable, which its deadline
// cancels: a bus or service that never answers fails the call as unavailable.
class Session {
 public:
  explicit Session(std::chrono::milliseconds limit) : deadline_(limit), context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    connect();
  }
  ~Session() {
    if (deadline_.expired()) KeychainRun::note_ran_out();
    service_.reset();
    bus_.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Null when no Secret Service could be reached.
  SecretService* service() const { return service_.get(); }
  GCancellable* cancellable() const { return deadline_.get(); }

 private:
  void connect() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable(), &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    bus_.reset(bus);
    // A proxy of our own rather than libsecret's cached one, which would outlive
    // the call. The secret_password_* calls are avoided on purpose: they may
    // choose libsecret's file backend (in a sandbox, or with SECRET_BACKEND=file)
    // instead of the Secret Service. Opening the transfer session up front is the reachability check:
    // with no Secret Service on the bus (and none activatable) the bus answers
    // at once with an error.
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable(), &error);
    if (service == nullptr) {
      g_clear_error(&error);
      return;
    }
    service_.reset(service);
  }

  base::CancelAfter deadline_;
  GMainContext* context_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<SecretService> service_;
};

std::unique_ptr<GHashTable, HashTableUnref> item_attributes(const std::string& service, const std::string& account) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return std::unique_ptr<GHashTable, HashTableUnref>(table);
}

// Finds the matching items, unlocking them first where the service allows it
// (it may ask the user). An item that stays locked is still listed.
base::Result<ItemList, CredentialError> search(const Session& session, GHashTable* attributes, int flags) {
  GError* error = nullptr;
  GList* items = secret_service_search_sync(session.service(), generic_password_schema(), attributes,
                                            static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK),
                                            session.cancellable(), &error);
  if (error != nullptr) {
    g_clear_error(&error);
    g_list_free_full(items, g_object_unref);
    return base::err(CredentialError::KeychainUnavailable);
  }
  return ItemList(items);
}

}  // namespace

SecretServiceKeychainStore::SecretServiceKeychainStore(std::string service, std::chrono::milliseconds limit)
    : service_(std::move(service)), limit_(limit) {}

base::Result<std::optional<SecretBytes>, CredentialError> SecretServiceKeychainStore::get(std::string_view account) {
  if (KeychainRun::current_is_stuck()) return base::err(CredentialError::KeychainUnavailable);
  Session session(limit_);
  if (session.service() == nullptr) return base::err(CredentialError::KeychainUnavailable);
  const std::string account_name(account);
  auto attributes = item_attributes(service_, account_name);
  auto found = search(session, attributes.get(), SECRET_SEARCH_LOAD_SECRETS);
  if (!found) return base::err(found.error());
  GList* items = found->get();
  if (items == nullptr) return std::optional<SecretBytes>{};

  auto* item = static_cast<SecretItem*>(items->data);
  // A locked item exists but cannot be read: that is not "missing".
  if (secret_item_get_locked(item)) return base::err(CredentialError::KeychainUnavailable);
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return base::err(CredentialError::KeychainUnavailable);
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return std::optional<SecretBytes>(SecretBytes({reinterpret_cast<const std::uint8_t*>(data), length}));
}

base::Result<void, CredentialError> SecretServiceKeychainStore::put(std::string_view account,
                                                                    std::span<const std::uint8_t> bytes) {
  if (KeychainRun::current_is_stuck()) return base::err(CredentialError::KeychainUnavailable);
  Session session(limit_);
  if (session.service() == nullptr) return base::err(CredentialError::KeychainUnavailable);
  const std::string account_name(account);
  auto attributes = item_attributes(service_, account_name);
  // libsecret copies the bytes into its own wiped memory.
  static const gchar kEmpty[] = "";
  ValuePtr value(secret_value_new(bytes.empty() ? kEmpty : reinterpret_cast<const gchar*>(bytes.data()),
                                  static_cast<gssize>(bytes.size()), kContentType));
  // Stored in the default collection, replacing an item with the same
  // attributes. The Secret Service requires a label; like a keychain item
  // without one, the item is shown under its service name.
  GError* error = nullptr;
  gboolean stored = secret_service_store_sync(session.service(), generic_password_schema(), attributes.get(), nullptr,
                                              service_.c_str(), value.get(), session.cancellable(), &error);
  g_clear_error(&error);
  if (!stored) return base::err(CredentialError::KeychainUnavailable);
  return {};
}

base::Result<void, CredentialError> SecretServiceKeychainStore::remove(std::string_view account) {
  if (KeychainRun::current_is_stuck()) return base::err(CredentialError::KeychainUnavailable);
  Session session(limit_);
  if (session.service() == nullptr) return base::err(CredentialError::KeychainUnavailable);
  const std::string account_name(account);
  auto attributes = item_attributes(service_, account_name);
  // Searched and deleted one by one rather than with secret_password_clear,
  // which skips locked items and would report a locked item as deleted.
  auto found = search(session, attributes.get(), SECRET_SEARCH_ALL);
  if (!found) return base::err(found.error());
  bool failed = false;
  for (GList* l = found->get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      failed = true;
      continue;
    }
    GError* error = nullptr;
    if (!secret_item_delete_sync(item, session.cancellable(), &error)) {
      // Gone in the meantime: deleted all the same.
      bool gone = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT);
      g_clear_error(&error);
      if (!gone) failed = true;
    }
  }
  if (failed) return base::err(CredentialError::KeychainUnavailable);
  return {};
}

}  // namespace presence::keychain
