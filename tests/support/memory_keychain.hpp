#pragma once
// A keychain in memory for tests. Copies share one set of items, as every
// instance of the real store sees the same keychain (presence and delete-all
// each hold their own). Any operation can be made to fail per account.
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/presence/credential/keychain_store.hpp"

namespace presence::credential {
inline void PrintTo(CredentialError e, std::ostream* os) {
  *os << (e == CredentialError::InvalidData ? "InvalidData" : "KeychainUnavailable");
}
}  // namespace presence::credential

namespace testing_support {

class MemoryKeychain final : public presence::credential::KeychainStore {
 public:
  enum class Op { Get, Put, Remove };
  struct Call {
    Op op;
    std::string account;
    bool operator==(const Call&) const = default;
  };

  base::Result<std::optional<presence::credential::SecretBytes>, presence::credential::CredentialError> get(
      std::string_view account) override {
    std::lock_guard lock(state_->mutex);
    if (record(Op::Get, account)) return base::err(presence::credential::CredentialError::KeychainUnavailable);
    auto it = state_->items.find(account);
    if (it == state_->items.end()) return std::optional<presence::credential::SecretBytes>{};
    return std::optional(presence::credential::SecretBytes(it->second.view()));
  }

  base::Result<void, presence::credential::CredentialError> put(std::string_view account,
                                                                std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    if (record(Op::Put, account)) return base::err(presence::credential::CredentialError::KeychainUnavailable);
    state_->items.insert_or_assign(std::string(account), presence::credential::SecretBytes(bytes));
    return {};
  }

  base::Result<void, presence::credential::CredentialError> remove(std::string_view account) override {
    std::lock_guard lock(state_->mutex);
    if (record(Op::Remove, account)) return base::err(presence::credential::CredentialError::KeychainUnavailable);
    if (auto it = state_->items.find(account); it != state_->items.end()) state_->items.erase(it);
    return {};
  }

  // Makes `op` on `account` fail with KeychainUnavailable until cleared; the
  // items are left as they were.
  void fail(Op op, std::string account) {
    std::lock_guard lock(state_->mutex);
    state_->faults.insert({op, std::move(account)});
  }
  void clear_faults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
  }

  // Inspection without going through the store (not recorded, never failing).
  bool contains(std::string_view account) const {
    std::lock_guard lock(state_->mutex);
    return state_->items.contains(account);
  }
  std::vector<std::uint8_t> bytes(std::string_view account) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->items.find(account);
    if (it == state_->items.end()) return {};
    return {it->second.view().begin(), it->second.view().end()};
  }
  // Every operation in the order it was asked for, failed ones included.
  std::vector<Call> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::string, presence::credential::SecretBytes, std::less<>> items;
    std::set<std::pair<Op, std::string>> faults;
    std::vector<Call> calls;
  };

  // Logs the call; true when it is to fail.
  bool record(Op op, std::string_view account) {
    state_->calls.push_back({op, std::string(account)});
    return state_->faults.contains({op, std::string(account)});
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testing_support
