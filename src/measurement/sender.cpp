/*
 * Delivers recorded measurement data over HTTP from one background thread. start() spawns it, and
 * run() repeats cycle(): Schedule picks at most one piece of work, guarded() carries out the
 * exchange, and an outcome method updates the store and the next due time. Deletions go before
 * registrations, and registrations before uploads. The gate's sequence number is compared before,
 * during and after a registration or upload, so a change there discards the work. Control carries
 * stop requests from other threads, and the store is taken with try_lock, so a busy store delays
 * the sender without blocking it.
 */
#include "measurement/sender.hpp"

#include <time.h>

#include <algorithm>
#include <future>
#include <vector>

#include "base/thread.hpp"

namespace measurement::runtime::sender {
namespace {

using transport::Disposition;

Duration seconds(std::int64_t s) { return std::chrono::seconds(s); }

std::uint64_t random_u64(base::RandomSource& random) {
  std::uint8_t bytes[8] = {};
  if (!random.fill(bytes)) return 0;
  std::uint64_t r = 0;
  for (std::uint8_t b : bytes) r = (r << 8) | b;
  return r;
}

timespec read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return ts;
}

Duration uptime() {
  const timespec ts = read_clock(CLOCK_MONOTONIC);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

SystemClock::SystemClock() : start_(uptime()) {}

Duration SystemClock::monotonic() { return uptime() - start_; }

// Whole seconds, fractions dropped (tv_nsec is never negative).
std::int64_t SystemClock::utc() { return read_clock(CLOCK_REALTIME).tv_sec; }

void Signal::notify() {
  {
    std::lock_guard lock(m_);
    notified_ = true;
  }
  cv_.notify_one();
}

// Returns at once if a notification came earlier. The flag is cleared on a timeout as well, and
// several notifications before one wait count as one.
void Signal::wait_for(Duration timeout) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, timeout, [this] { return notified_; });
  notified_ = false;
}

bool Signal::pending() {
  std::lock_guard lock(m_);
  return notified_;
}

// Becomes true at the exact deadline, and stays false while no stop has been requested. The
// finished flag is read first, so stop_now overrides a deadline still ahead.
bool Control::expired() {
  if (finished_.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(deadline_m_);
  return stop_deadline_ && clock_->monotonic() >= *stop_deadline_;
}

void Control::stop_now() {
  finished_.store(true, std::memory_order_release);
  signal.notify();
  waker.wake();
}

Duration Control::request_stop(Duration timeout) {
  const Duration limit = std::min<Duration>(timeout, kMaxStopWait);
  // The first request fixes the deadline and later ones cannot move it, though a later caller
  // still gets back the limit of its own timeout.
  if (!stop_requested_.exchange(true, std::memory_order_acq_rel)) {
    std::lock_guard lock(deadline_m_);
    stop_deadline_ = clock_->monotonic() + limit;
  }
  signal.notify();
  waker.wake();
  return limit;
}

// Waits up to the capped timeout. stop_now follows whatever the wait returned, so a worker still
// running has its exchange interrupted and ends at its next expired() check.
std::optional<WorkerStatus> Control::shutdown(Duration timeout) {
  const auto wait_until = std::chrono::steady_clock::now() + request_stop(timeout);
  auto answer = owner->wait(wait_until);
  stop_now();
  return answer;
}

}  // namespace measurement::runtime::sender

auto measurement::runtime::sender::backoff(std::uint8_t& attempts, Duration now, base::RandomSource& random)
    -> Duration {
  // Doubles from 30 s and stops at 900: attempts 0 to 5 give 30, 60, 120, 240, 480 and 900, since
  // 960 is cut.
  const std::int64_t base = std::min<std::int64_t>(std::int64_t{30} << std::min<int>(attempts, 5), 900);
  // About a tenth of the base, but never enough to pass 900 s. For 30 it is 3, so the first delay
  // is 30 to 33 s; for 900 it is 0, and the modulus below is still 1.
  const std::int64_t bound = std::min<std::int64_t>(900 - base, base * 6554 / 65536);
  const std::int64_t jitter = static_cast<std::int64_t>(random_u64(random) % static_cast<std::uint64_t>(bound + 1));
  // Saturates, because wrapping to 0 would bring the delay back to 30 s.
  attempts = attempts == 255 ? 255 : static_cast<std::uint8_t>(attempts + 1);
  return now + seconds(base + jitter);
}

namespace measurement::runtime::sender {

std::optional<Duration> Schedule::delay(const Gate& gate, DeliveryClock& clock) const {
  const Duration now = clock.monotonic();
  // Comes before the gate check: after a failed planning the planned values may still differ from
  // the gate, and answering zero would skip the backoff.
  if (planning_failures > 0 && now < planning_retry) return planning_retry - now;
  if (!planned_once || gate.sequence.load() != planned_sequence || gate.current_stamp.load() != planned_stamp) {
    return Duration{0};
  }
  std::optional<Duration> next;
  auto earliest = [&next](Duration d) { next = next ? std::min(*next, d) : d; };
  for (const auto& [id, retry] : retries) earliest(retry.due);
  if (progress && !progress->stopped)
    earliest(progress->registered ? progress->next_upload : progress->registration_due);
  std::optional<Duration> m;
  if (next) m = *next > now ? *next - now : Duration{0};
  std::optional<Duration> w;
  // wake_up is wall-clock time and the retries are monotonic, so each is turned into a remaining
  // wait before they are compared: 10 s to a retry and 5 s to wake_up give 5 s.
  if (wake_up) w = seconds(std::max<std::int64_t>(*wake_up - clock.utc(), 0));
  if (m && w) return std::min(*m, *w);
  return m ? m : w;
}

Planned Schedule::prepare(LazyMeasurement& store, Gate& gate, DeliveryClock& clock, base::RandomSource& random,
                          bool sending_enabled, bool flush) {
  const Duration now = clock.monotonic();
  const std::uint64_t s = gate.sequence.load();
  // An odd sequence marks a withdrawal. Until it matches completed_withdrawal nothing is planned;
  // afterwards deletions may go out, while registrations and uploads stay blocked further down.
  if ((s & 1) != 0 && s != gate.completed_withdrawal.load()) return {};
  auto guard = store.try_lock();
  if (!guard) return Planned{std::nullopt, true};
  if (guard->poisoned()) return {};
  const std::int64_t t = clock.utc();

  auto planned = (*guard)->with(t, [&](Measurement& m) -> Result<std::optional<Work>> {
    using None = std::optional<Work>;
    auto deletions = m.pending_deletions(t);
    if (!deletions) return fail(deletions.error());
    planned_once = true;
    // The value read at the start is stored, not a fresh one, so a change made during planning
    // shows up as a mismatch in delay() and leads to a new plan.
    planned_sequence = s;
    planned_stamp = gate.current_stamp.load();
    wake_up.reset();
    for (const auto& d : *deletions) wake_up = wake_up ? std::min(*wake_up, d.expires_at) : d.expires_at;
    // Keeps retries in step with the store: entries without a pending request go, new requests get
    // one, and try_emplace leaves the attempts and due time of known ones alone.
    std::erase_if(retries, [&](const auto& entry) {
      return std::none_of(deletions->begin(), deletions->end(),
                          [&](const DeletionRequest& d) { return d.measurement_id == entry.first; });
    });
    for (const auto& d : *deletions) retries.try_emplace(d.measurement_id);
    std::vector<std::size_t> order(deletions->size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Requests closest to expiry come first. One still in its backoff is passed over: with
    // expiries 100 and 200, the second is taken if the first is not due yet. Sorting indexes
    // leaves the requests in place until the chosen one is moved out.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const auto& da = (*deletions)[a];
      const auto& db = (*deletions)[b];
      return std::pair(da.expires_at, retries[da.measurement_id].due) <
             std::pair(db.expires_at, retries[db.measurement_id].due);
    });
    for (std::size_t i : order) {
      auto& d = (*deletions)[i];
      if (retries[d.measurement_id].due <= now) return None{DeletionWork{std::move(d)}};
    }

    if ((s & 1) != 0 || !sending_enabled || gate.sequence.load() != s) {
      progress.reset();
      return None{};
    }
    auto permit = m.current_permit(t);
    if (!permit) return fail(permit.error());
    gate.publish(s, *permit);
    planned_sequence = s;
    // Read again after publish, so a stamp changed by that call is not mistaken in delay() for a
    // change from elsewhere.
    planned_stamp = gate.current_stamp.load();
    if (!*permit) {
      progress.reset();
      auto state = m.load_protected();
      if (!state) return fail(state.error());
      if (state->active && state->active->started_at > t) {
        wake_up = wake_up ? std::min(*wake_up, state->active->started_at) : state->active->started_at;
      }
      return None{};
    }
    const auto& p = **permit;
    wake_up = wake_up ? std::min(*wake_up, p.expires_at) : p.expires_at;
    // A new interval or sequence starts over: registration is due at once, the first upload one
    // period later, and an earlier stop no longer applies.
    if (!progress || progress->measurement_id != p.measurement_id || progress->sequence != s) {
      progress = IntervalProgress{p.measurement_id, Duration{0}, 0, now + kUploadEvery, 0, s, false, false};
    }
    if (progress->stopped) return None{};
    if (!progress->registered) {
      // The flush pass tries one registration that is not yet due, so a
      // short run still registers and uploads at its end.
      if (now < progress->registration_due && (!flush || flush_registration_tried)) return None{};
      auto material = m.registration_material(t);
      if (!material) return fail(material.error());
      if (!*material) return None{};
      return None{RegistrationWork{std::move(**material), s}};
    }
    if (now < progress->next_upload && !flush) return None{};
    auto material = m.upload_material(t);
    if (!material) return fail(material.error());
    if (!*material) {
      // Without this the empty upload would stay due, and delay() would keep answering zero.
      progress->next_upload = now + kUploadEvery;
      return None{};
    }
    return None{UploadWork{std::move(**material), s}};
  });
  if (!planned) {
    planning_retry = backoff(planning_failures, now, random);
    return {};
  }
  planning_failures = 0;
  planning_retry = Duration{0};
  return Planned{std::move(planned).value(), false};
}

// Returns 0 when the credentials still count, 1 when they do not or cannot be checked, and 2 when
// the store is busy. Before an exchange, 2 makes the caller plan again later; after one, it counts
// as not confirmed.
int Sender::current(std::uint64_t sequence, const credentials::SendingCredentials& credentials) {
  Gate& gate = *deps_.gate;
  if (gate.sequence.load() != sequence) return 1;
  if (deps_.before_check) deps_.before_check();
  auto store = deps_.store.lock();
  if (!store) return 1;
  auto guard = store->try_lock();
  if (!guard) return 2;
  if (guard->poisoned()) return 1;
  const std::int64_t t = deps_.clock->utc();
  auto ok = (*guard)->with(t, [&](Measurement& m) -> Result<bool> {
    if (gate.sequence.load() != sequence) return false;
    return m.sending_credentials_current(credentials, t);
  });
  return ok && *ok ? 0 : 1;
}

// Runs one exchange and returns its result, or nothing when it was cut off or its answer no longer
// applies. Deletions pass no expected sequence, so a withdrawal does not cancel them.
template <class F>
auto Sender::guarded(F&& exchange, std::int64_t deadline, std::optional<std::uint64_t> expected)
    -> std::optional<decltype(exchange(std::declval<const base::http::Watch&>()))> {
  Gate& gate = *deps_.gate;
  Control& control = *control_;
  DeliveryClock& clock = *deps_.clock;
  if (expected && ((*expected & 1) != 0 || gate.sequence.load() != *expected)) return std::nullopt;
  bool fired = false;
  auto stopped = [&] {
    if (control.expired() || clock.utc() >= deadline || (expected && gate.sequence.load() != *expected)) {
      fired = true;
    }
    return fired;
  };
  if (stopped()) return std::nullopt;
  base::http::Watch watch;
  watch.stopped = stopped;
  watch.check_every = kGuardPoll;
  // The same wake function goes to both wakers, so a stop as well as a gate change can interrupt a
  // blocked exchange without waiting for the next poll.
  watch.attach = [&](std::function<void()> wake) {
    control.waker.set(wake);
    gate.waker.set(std::move(wake));
  };
  auto result = exchange(watch);
  // Cleared so that a later wake cannot call into an exchange that is over.
  control.waker.set(nullptr);
  gate.waker.set(nullptr);
  if (fired || control.expired() || (expected && gate.sequence.load() != *expected)) return std::nullopt;
  return result;
}

void Sender::registration_outcome(const RegistrationWork& work, bool confirmed, Disposition disposition) {
  auto& p = schedule_.progress;
  if (!p || p->sequence != work.sequence || p->measurement_id != work.material.credentials.measurement_id) return;
  if (confirmed) {
    p->registered = true;
    p->registration_attempts = 0;
    return;
  }
  if (disposition == Disposition::Revoked || disposition == Disposition::Rejected) p->stopped = true;
  p->registration_due = backoff(p->registration_attempts, deps_.clock->monotonic(), *deps_.random);
}

void Sender::upload_outcome(const UploadWork& work, const std::optional<transport::UploadReceipt>& receipt) {
  bool settled = false;
  Disposition disposition = Disposition::Transient;
  if (receipt) {
    disposition = receipt->disposition;
    auto store = deps_.store.lock();
    auto guard = store ? store->try_lock() : std::optional<LazyMeasurement::Guard>();
    if (guard && !guard->poisoned()) {
      Gate& gate = *deps_.gate;
      const std::int64_t t = deps_.clock->utc();
      auto applied = (*guard)->with(t, [&](Measurement& m) -> Result<bool> {
        if (gate.sequence.load() != work.sequence) return false;
        auto current = m.sending_credentials_current(work.material.registration.credentials, t);
        if (!current) return fail(current.error());
        if (!*current) return false;
        for (const auto* row : receipt->acknowledged_rows) {
          // Checked before each row, so a withdrawal that begins midway stops further writes.
          if (gate.sequence.load() != work.sequence) return false;
          if (auto r = m.acknowledge(*row, t); !r) return fail(r.error());
        }
        for (const auto* row : receipt->quarantined_rows) {
          if (gate.sequence.load() != work.sequence) return false;
          if (auto r = m.quarantine(*row, t); !r) return fail(r.error());
        }
        // The batch is settled when every row is accounted for: of 10 rows, 7 acknowledged and 2
        // quarantined leave one open, and the next upload waits for a backoff.
        return receipt->acknowledged_rows.size() + receipt->quarantined_rows.size() == work.material.rows.size();
      });
      settled = applied && *applied;
    }
  }
  auto& p = schedule_.progress;
  if (!p || p->sequence != work.sequence) return;
  const Duration now = deps_.clock->monotonic();
  if (disposition == Disposition::NotFound) {
    p->registered = false;
    p->registration_due = backoff(p->registration_attempts, now, *deps_.random);
  }
  if (disposition == Disposition::Revoked) p->stopped = true;
  if (settled) {
    p->next_upload = now + kUploadEvery;
    p->upload_attempts = 0;
  } else {
    p->next_upload = backoff(p->upload_attempts, now, *deps_.random);
  }
}

void Sender::deletion_outcome(const DeletionWork& work, bool receipt) {
  if (receipt) {
    auto store = deps_.store.lock();
    auto guard = store ? store->try_lock() : std::optional<LazyMeasurement::Guard>();
    if (guard && !guard->poisoned()) {
      const std::int64_t t = deps_.clock->utc();
      auto done = (*guard)->with(t, [&](Measurement& m) { return m.acknowledge_deletion(work.request, t); });
      // The retry entry goes after the store has recorded the receipt. If the store is busy, the
      // entry stays and gets a new due time.
      if (done && *done) {
        schedule_.retries.erase(work.request.measurement_id);
        return;
      }
    }
  }
  auto it = schedule_.retries.find(work.request.measurement_id);
  if (it == schedule_.retries.end()) return;
  it->second.due = backoff(it->second.attempts, deps_.clock->monotonic(), *deps_.random);
}

Sender::Next Sender::cycle() {
  using Kind = Next::Kind;
  Control& control = *control_;
  if (control.expired()) return {Kind::End};
  if (!control.stop_requested()) {
    auto d = schedule_.delay(*deps_.gate, *deps_.clock);
    if (!d || *d > Duration{0}) return {Kind::Sleep, d ? std::min<Duration>(*d, kMaxSleep) : Duration(kMaxSleep)};
  }
  auto store = deps_.store.lock();
  if (!store) return {Kind::End};
  // The final pass waits until recording has ended, so that the recorder's last writes can be part
  // of it.
  const bool flush = control.stop_requested() && !deps_.gate->recording.load();
  if (flush && flush_done_) return {Kind::End};
  auto planned = schedule_.prepare(*store, *deps_.gate, *deps_.clock, *deps_.random, deps_.sending_enabled, flush);
  // Drops the strong reference before any network wait, so the sender does not keep the store
  // alive during it.
  store.reset();
  if (!planned.work) {
    // An idle plan ends the flush, but a busy store does not, since work may still be there.
    if (!planned.busy && flush) flush_done_ = true;
    return {Kind::Sleep, kPreparationWait};
  }
  const auto& transport = *deps_.transport;
  if (auto* deletion = std::get_if<DeletionWork>(&*planned.work)) {
    auto result = guarded([&](const base::http::Watch& w) { return transport.request_deletion(deletion->request, w); },
                          deletion->request.expires_at, std::nullopt);
    deletion_outcome(*deletion, result && result->ok() && result->value().has_value());
    return {Kind::Again};
  }
  if (auto* reg = std::get_if<RegistrationWork>(&*planned.work)) {
    const int c = current(reg->sequence, reg->material.credentials);
    // A busy store is no failed attempt: plan again shortly, as for a busy
    // planning, with the attempts and the due time untouched.
    if (c == 2) return {Kind::Sleep, kPreparationWait};
    // Set after the busy check, so a busy store does not use up the single early registration.
    if (flush) schedule_.flush_registration_tried = true;
    if (c != 0) {
      registration_outcome(*reg, false, Disposition::Transient);
      return {Kind::Again};
    }
    auto result = guarded([&](const base::http::Watch& w) { return transport.register_classified(reg->material, w); },
                          reg->material.credentials.expires_at, reg->sequence);
    if (!result || !result->ok()) {
      registration_outcome(*reg, false, Disposition::Transient);
    } else {
      const bool receipt = (*result)->receipt.has_value();
      // A receipt counts only while the credentials are still the current ones.
      const bool confirmed = receipt && current(reg->sequence, reg->material.credentials) == 0;
      registration_outcome(*reg, confirmed, (*result)->disposition);
    }
    return {Kind::Again};
  }
  auto& up = std::get<UploadWork>(*planned.work);
  const int c = current(up.sequence, up.material.registration.credentials);
  if (c == 2) return {Kind::Sleep, kPreparationWait};
  // The flush makes one upload whatever its outcome; the next cycle then ends the thread.
  if (flush) flush_done_ = true;
  if (c != 0) {
    upload_outcome(up, std::nullopt);
    return {Kind::Again};
  }
  auto result = guarded([&](const base::http::Watch& w) { return transport.upload(up.material, w); },
                        up.material.registration.credentials.expires_at, up.sequence);
  if (result && result->ok()) {
    upload_outcome(up, std::move(*result).value());
  } else {
    upload_outcome(up, std::nullopt);
  }
  return {Kind::Again};
}

void Sender::run() {
  for (;;) {
    Next next = cycle();
    if (next.kind == Next::Kind::End) return;
    if (next.kind == Next::Kind::Sleep) control_->signal.wait_for(next.sleep);
  }
}

}  // namespace measurement::runtime::sender

auto measurement::runtime::sender::start(Dependencies deps, const std::function<bool()>& make_runtime)
    -> std::shared_ptr<Control> {
  auto control = std::make_shared<Control>(deps.clock);
  // Only the thread holds the promise: if it ends without reporting, the
  // starter sees a broken promise at once instead of waiting out the second.
  auto report = std::make_shared<std::promise<bool>>();
  auto reported = report->get_future();
  auto body =
      control->owner->wrap([deps = std::move(deps), control, report = std::move(report), make_runtime]() mutable {
        bool ready = false;
        try {
          ready = make_runtime();
        } catch (...) {
          ready = false;
        }
        if (!ready) {
          control->owner->mark(WorkerStatus::Failed);
          report->set_value(false);
          return;
        }
        report->set_value(true);
        report.reset();
        Sender sender(std::move(deps), control);
        sender.run();
      });
  bool started = false;
  try {
    control->owner->retain(base::spawn_named(kThreadName, std::move(body), std::string(kThreadOsName)));
    // A body that ended without reporting leaves a broken promise: get() throws.
    if (reported.wait_for(kStartReport) == std::future_status::ready) started = reported.get();
  } catch (const std::exception&) {
    started = false;
  }
  // Also reached when the report takes longer than kStartReport. stop_now then makes a thread that
  // becomes ready late end in its first cycle.
  if (!started) {
    control->owner->mark(WorkerStatus::Failed);
    control->stop_now();
  }
  return control;
}
