#pragma once
// The measurement store as every thread reaches it: behind one poisoning
// mutex, opened on first use (and retried on later uses while opening fails),
// with a withdrawal that could not yet be written kept pending and applied
// before anything else.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/random.hpp"
#include "base/sync.hpp"
#include "measurement/measurement.hpp"

namespace measurement {

struct LazyState {
  // When the user turned measurement off, until revoke_at has succeeded.
  std::optional<std::int64_t> pending_withdrawal;
  std::filesystem::path path;
  std::optional<Measurement> measurement;
  bool available = true;
  std::shared_ptr<ProtectedStore> protected_store;
  base::RandomSource* random = &base::system_random();

  // Runs `op(Measurement&)` on the open store, opening it first and applying
  // a pending withdrawal; the caller holds the lock. `op` answers a Result.
  template <class F>
  auto with(std::int64_t now, F&& op) -> decltype(op(std::declval<Measurement&>())) {
    if (!measurement) {
      auto opened = Measurement::open(path, available, protected_store, *random);
      if (!opened) {
        // Without the database the keychain side of a withdrawal still happens.
        if (pending_withdrawal) {
          if (auto w = Measurement::withdraw_protected(*protected_store, now, *pending_withdrawal); !w) {
            return fail(w.error());
          }
        }
        return fail(opened.error());
      }
      measurement.emplace(std::move(opened).value());
    }
    if (pending_withdrawal) {
      if (auto r = measurement->revoke_at(now, *pending_withdrawal); !r) return fail(r.error());
      pending_withdrawal.reset();
    }
    return op(*measurement);
  }
};

class LazyMeasurement {
 public:
  LazyMeasurement(std::filesystem::path path, std::shared_ptr<ProtectedStore> protected_store,
                  base::RandomSource& random = base::system_random()) {
    auto g = state_.lock();
    g->path = std::move(path);
    g->protected_store = std::move(protected_store);
    g->random = &random;
  }

  using Guard = base::PoisonMutex<LazyState>::Guard;
  Guard lock() { return state_.lock(); }
  // Never waits: nothing while another holder has the lock.
  std::optional<Guard> try_lock() { return state_.try_lock(); }

  // Locks, then LazyState::with. A poisoned lock is
  // "measurement_protected_store_unavailable".
  template <class F>
  auto with(std::int64_t now, F&& op) -> decltype(op(std::declval<Measurement&>())) {
    auto g = state_.lock();
    if (g.poisoned()) return fail(codes::kProtectedStoreUnavailable);
    return g->with(now, std::forward<F>(op));
  }

 private:
  base::PoisonMutex<LazyState> state_;
};

}  // namespace measurement
