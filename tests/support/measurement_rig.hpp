#pragma once
// Usage measurement's recorder over real SQLite in a temporary folder and the
// in-memory keychain, with a UTC clock set by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "measurement/runtime.hpp"
#include "support/memory_keychain.hpp"
#include "support/scripted_random.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

namespace mr = measurement::runtime;

constexpr std::int64_t kMeasurementStart = 1'704'067'200;  // 2024-01-01T00:00:00Z

struct MeasurementRig {
  TempDir dir;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  testing_support::ScriptedRandom random;
  std::shared_ptr<measurement::LazyMeasurement> store = std::make_shared<measurement::LazyMeasurement>(
      dir / "measurement.sqlite3", std::make_shared<measurement::MacProtectedStore>(keychain), random);
  std::shared_ptr<mr::Gate> gate = std::make_shared<mr::Gate>();
  std::pair<mr::InputSender, mr::InputReceiver> channel =
      measurement::channel::bounded<mr::Input>(mr::kChannelCapacity);
  mr::Producer producer{gate, std::move(channel.first)};
  std::atomic<std::int64_t> now{kMeasurementStart};
  mr::UtcClock utc = [this] { return now.load(); };

  // Consent on, the recorder's gate recording, the interval's permit published.
  mr::PermitRef turn_on() {
    auto on = store->with(now, [&](measurement::Measurement& m) { return m.set_enabled(true, now); });
    EXPECT_TRUE(on.ok());
    gate->recording = true;
    auto data = store->with(now, [&](measurement::Measurement& m) { return m.current_permit(now); });
    EXPECT_TRUE(data.ok() && data.value());
    gate->publish(gate->sequence.load(), data.value());
    return gate->capture_with_loss(false);
  }

  // Closes the intake and lets the recorder drain the channel on this thread.
  void drain() {
    gate->closed = true;
    mr::start_recording(std::move(channel.second), gate, store, false, utc);
  }

  mr::Input focus_input(mr::InputEvent e, mr::FocusId focus, const mr::PermitRef& permit, std::uint64_t secs) {
    return mr::Input{std::move(e), focus, now.load(), permit, timer::Duration::from_secs(secs)};
  }

  std::int64_t scalar(const std::string& sql) {
    auto g = store->lock();
    if (!g->measurement) return -1;
    auto s = g->measurement->connection().prepare(sql);
    EXPECT_TRUE(s.ok()) << sql;
    auto row = s->step();
    return row.ok() && row.value() ? s->column_int64(0) : -1;
  }
  std::int64_t rows_of(const std::string& table, const std::string& id) {
    return scalar("SELECT count(*) FROM " + table + " WHERE measurement_id='" + id + "'");
  }
  std::optional<measurement::daily::UsageDaySnapshot> day() {
    auto g = store->lock();
    auto s = g->measurement->connection().prepare("SELECT payload FROM measurement_daily");
    auto row = s->step();
    if (!row.ok() || !row.value()) return std::nullopt;
    return measurement::daily::decode_snapshot(*s->column_text(0)).value();
  }
  // Losses written so far: those moved into the day plus those still waiting.
  std::int64_t dropped() {
    auto d = day();
    const std::int64_t waiting = scalar("SELECT coalesce(sum(dropped),0) FROM measurement_quality");
    return (d ? static_cast<std::int64_t>(d->quality.dropped_count) : 0) + std::max<std::int64_t>(waiting, 0);
  }
  bool incomplete() {
    auto d = day();
    return (d && d->quality.incomplete) || scalar("SELECT count(*) FROM measurement_quality WHERE incomplete=1") > 0;
  }
};

// Holds a lock from another thread until released (a try-lock by the owning
// thread would not be a fair test).
template <class Lockable>
class HeldElsewhere {
 public:
  explicit HeldElsewhere(Lockable& record) {
    holder_ = std::thread([this, &record] {
      auto g = record.lock();
      std::unique_lock lock(m_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return release_; });
    });
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return held_; });
  }
  ~HeldElsewhere() {
    {
      std::lock_guard lock(m_);
      release_ = true;
    }
    cv_.notify_all();
    holder_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool release_ = false;
  std::thread holder_;
};

}  // namespace testing_support
