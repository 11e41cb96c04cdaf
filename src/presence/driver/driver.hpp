#pragma once
// The presence driver: turns a visit's wish for presence into a live pool
// session and keeps it alive. It owns the credential, token and session
// machines, the transport and the roster view, and does one bounded piece of
// work per poll (a socket event, the pending network request or a session
// tick), so the worker can publish between steps. Only the presence worker
// calls it; other threads reach it solely by cancelling the session's token.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/measurement/attempt.hpp"
#include "base/presence/credential/secret_text.hpp"
#include "presence/adapters/transport.hpp"
#include "presence/credential/credential.hpp"
#include "presence/driver/snapshot.hpp"
#include "presence/runtime.hpp"
#include "presence/session/session.hpp"
#include "presence/token/token.hpp"
#include "presence/transfer/transfer.hpp"

namespace presence::driver {

using credential::SecretText;
using operation::Instant;

// At most one network request waits for the next poll.
struct PendingAction {
  struct Activate {
    credential::CredentialCommand command;
  };
  struct Token {
    token::TokenCommand command;
  };
  struct Join {
    SecretText token;
    SecretText authorization;
    session::JoinRequest request;
  };
  std::variant<Activate, Token, Join> value;
};

// A pool transfer in progress (at most one).
struct ActiveTransfer {
  // The session as the transfer found it, to return to.
  session::SessionMachine retained_source;
  adapters::RecoveryCredential credential;
  std::optional<std::uint64_t> destination_epoch;
  transfer::TransferOffer offer;
  Duration ready_deadline;
  Instant operation_deadline;
  Duration token_retry_at;
  std::optional<Duration> recovery_due;
  std::uint64_t source_epoch = 0;
  std::uint64_t visit_generation = 0;
  std::uint32_t recovery_failures = 0;  // credential-related, saturating
  bool failed = false;
  bool waiting_for_token = false;
};

struct DriverOptions {
  // Seeds of new device keys.
  std::shared_ptr<credential::KeyGenerator> key_generator;
  // The instant the transport's deadlines are measured against.
  std::function<Instant()> instant_now;
};

class PresenceDriver final : public runtime::PresenceWorkerDriver {
 public:
  static constexpr std::uint32_t kFailOutAfter = 3;
  static constexpr std::size_t kRecentTransfers = 32;

  // An origin that is empty after trimming white space counts as none:
  // presence is off and the driver does nothing.
  PresenceDriver(std::optional<std::string> origin, std::shared_ptr<const session::Clock> clock,
                 std::unique_ptr<adapters::DriverTransport> transport,
                 std::shared_ptr<credential::KeychainStore> keychain, DriverOptions options = {});
  ~PresenceDriver() override;

  // Each opened socket is a measured attempt of a presence connection.
  void install_attempts(measurement::attempt::Attempts attempts) { attempts_ = std::move(attempts); }
  // Counts every socket that opened; shared with the store.
  void share_connection_counter(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    connections_ = std::move(counter);
  }

  // PresenceWorkerDriver
  bool start_session(const std::string& bucket, const runtime::OperationToken& token,
                     std::uint64_t generation) override;
  void end_session() override;
  void forget_identity() override;
  void retry_connection() override;
  void change_state(PresenceState state) override;
  void send_emote(EmoteKind kind) override;
  void sleep_resumed() override;
  void poll() override;
  DriverSnapshot snapshot() override;
  bool has_pending_action() const override { return pending_.has_value(); }
  bool has_socket_event() const override;

  // State, for tests.
  const std::optional<std::string>& origin() const { return origin_; }
  std::optional<ConnectionFailure> failure() const { return failure_; }
  std::uint32_t consecutive_failures() const { return consecutive_failures_; }
  bool failed_out() const { return failed_out_; }
  bool stopped() const { return stopped_; }
  bool wanted() const { return wanted_; }
  bool transfer_ended() const { return transfer_ended_; }
  const session::SessionMachine& session() const { return session_; }
  const credential::CredentialMachine& credential() const { return credential_; }
  const std::optional<token::TokenMachine>& token_machine() const { return token_machine_; }
  const std::optional<ActiveTransfer>& active_transfer() const { return transfer_; }
  const std::optional<PendingAction>& pending_action() const { return pending_; }
  const std::deque<std::string>& recent_transfers() const { return recent_transfers_; }

 private:
  Duration now() const { return clock_->now(); }
  bool token_live() const { return !token_ || !token_->is_cancelled(); }
  // Whether poll does anything at all.
  bool polling_open() const;
  bool credential_gave_up() const;
  // start_session from its third step on; true when the start failed.
  bool restart(const std::string& bucket);
  void begin_token_flow();
  void clear_attempt_failed();
  void note_attempt_failed();
  void count_failure();

  void run_pending(PendingAction action);
  void run_activate(const credential::CredentialCommand& command);
  void run_token(const token::TokenCommand& command);
  void run_join(PendingAction::Join join);
  void token_failed(token::TokenFailure kind);
  void join_failed(adapters::JoinFailure failure);

  void handle_socket_event(adapters::DriverSocketEvent event);
  void execute(session::SessionCommands commands);
  void open_socket(session::SessionCommand::OpenSocket open);
  void send_text(std::string_view text);

  // Pool transfer.
  bool in_recovery() const;
  void handle_transfer_frame(transfer::TransferFrame frame, std::uint64_t epoch);
  void transfer_offer(transfer::TransferOffer offer, std::uint64_t epoch);
  // True when it sent a recovery request, which ends the poll step.
  bool transfer_step();
  void send_recovery();
  void recovery_failed(const adapters::RecoverFailure& failure);
  void connect_transfer(const transfer::TransferAssignment& assignment, bool from_recovery);
  void finish_transfer();
  void retain_source(const std::string& transfer_id, std::uint64_t source_generation);
  void leave_transfer();

  std::optional<std::string> origin_;
  std::shared_ptr<const session::Clock> clock_;
  std::unique_ptr<adapters::DriverTransport> transport_;
  std::function<Instant()> instant_now_;
  credential::CredentialMachine credential_;
  std::optional<token::TokenMachine> token_machine_;
  session::SessionMachine session_;
  std::optional<std::uint64_t> visit_generation_;
  std::optional<ActiveTransfer> transfer_;
  std::deque<std::string> recent_transfers_;
  std::string bucket_;
  RosterView view_;
  std::optional<PendingAction> pending_;
  std::optional<runtime::OperationToken> token_;
  measurement::attempt::Attempts attempts_;
  std::shared_ptr<std::atomic<std::uint64_t>> connections_;

  std::optional<ConnectionFailure> failure_;
  std::uint32_t consecutive_failures_ = 0;
  bool failed_out_ = false;
  bool attempt_failed_ = false;
  std::optional<std::uint64_t> attempt_failed_changes_ = 0;

  bool wanted_ = false;
  bool been_live_ = false;
  bool stopped_ = false;
  bool transfer_ended_ = false;
  bool renewal_used_ = false;
  PresenceState desired_state_ = PresenceState::Focus;
};

}  // namespace presence::driver
