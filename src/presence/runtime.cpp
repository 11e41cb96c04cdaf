#include "presence/runtime.hpp"

namespace presence::runtime {

ManagedPresence::ManagedPresence() : connections_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void ManagedPresence::start_visit_session(const std::string& planned_duration_bucket, std::uint64_t generation) {
  (void)planned_duration_bucket;
  std::lock_guard lock(mutex_);
  if (generation > snapshot_.visit_generation) snapshot_.visit_generation = generation;
}

void ManagedPresence::end_session() {}
void ManagedPresence::sleep_resumed() {}

std::optional<DriverSnapshot> ManagedPresence::poll() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

std::optional<measurement::PresenceMeasurement> ManagedPresence::measurement_snapshot() const {
  // Without a worker nothing is ever freshly published.
  return std::nullopt;
}

bool ManagedPresence::change_state(PresenceState) { return false; }
bool ManagedPresence::send_emote(EmoteKind) { return false; }
bool ManagedPresence::retry_connection() { return false; }

namespace {

// No identity exists to delete: the deletion is confirmed at once.
class NothingToDelete final : public IdentityDeleteGuard {
 public:
  explicit NothingToDelete(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
  bool await_confirmation(std::chrono::milliseconds) override { return true; }
  shell::Result<void, std::string> commit() override {
    if (lock_.owns_lock()) lock_.unlock();
    return {};
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace

shell::Result<std::unique_ptr<IdentityDeleteGuard>, std::string> ManagedPresence::reserve_identity_delete() {
  std::unique_lock lock(identity_delete_, std::try_to_lock);
  if (!lock.owns_lock()) return shell::err(std::string("presence_identity_delete_busy"));
  return std::unique_ptr<IdentityDeleteGuard>(std::make_unique<NothingToDelete>(std::move(lock)));
}

}  // namespace presence::runtime
