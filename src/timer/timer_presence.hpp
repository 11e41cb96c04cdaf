#pragma once
// Presence as the timer's command state reaches it: the operations that pass
// the timer's presence gate and the identity-delete reservation that a
// delete-all takes. Every operation only queues work for presence's worker and
// never waits for the network. Implemented by presence's managed state; tests
// supply fakes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/enum_text.hpp"
#include "base/result.hpp"

namespace presence {

enum class PresenceState : std::uint8_t { Focus = 0, Rest = 1 };
PELORINE_ENUM_TEXTS(PresenceState, {Focus, "focus"}, {Rest, "rest"})

enum class EmoteKind : std::uint8_t { Dots = 0, Fuu = 1, Kira = 2, Note = 3, Zz = 4 };
PELORINE_ENUM_TEXTS(EmoteKind, {Dots, "dots"}, {Fuu, "fuu"}, {Kira, "kira"}, {Note, "note"}, {Zz, "zz"})

// Held while presence's identity is being deleted. Destroying it without
// committing releases presence's identity-delete lock and leaves the pending
// mark set.
class IdentityDeleteGuard {
 public:
  virtual ~IdentityDeleteGuard() = default;

  // Waits at most `limit` for the worker's confirmation and, when it arrives,
  // clears the guard's unconfirmed error ("presence_identity_reset_unavailable").
  // Answers false at once when the request could not be queued. Called with
  // no lock of the timer or the store held.
  virtual bool await_confirmation(std::chrono::milliseconds limit) = 0;

  // Answers the unconfirmed error when it is still set, otherwise clears the
  // pending mark; always releases the identity-delete lock.
  virtual base::Result<void, std::string> commit() = 0;
};

class TimerPresence {
 public:
  virtual ~TimerPresence() = default;

  // True when the change was queued.
  virtual bool change_state(PresenceState state) = 0;
  // True when the emote was queued.
  virtual bool send_emote(EmoteKind kind) = 0;
  // True when the retry was queued.
  virtual bool retry_connection() = 0;
  // The guard, or "presence_identity_delete_busy" when another identity
  // delete holds the lock (nothing changes then).
  virtual base::Result<std::unique_ptr<IdentityDeleteGuard>, std::string> reserve_identity_delete() = 0;
};

}  // namespace presence
