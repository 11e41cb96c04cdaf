/*
 * Loads, checks, changes and saves the protected consent state: at most one active interval plus
 * the deletions still pending. Stored bytes pass through parse_document, which refuses the whole
 * document if its form or an invariant fails, and changes go back through save. consent_step
 * applies the passing of time to the caller's state, turn_on opens an interval, and
 * withdraw_protected works directly on the stored copy. A failed save can leave memory ahead of
 * the store, which the dirty flag records.
 */
#include "measurement/consent.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/hex.hpp"
#include "measurement/civil.hpp"
#include "measurement/json_io.hpp"

namespace measurement {
namespace {

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::optional<SecretBytes> clone_opt(const std::optional<SecretBytes>& s) {
  if (!s) return std::nullopt;
  return s->clone();
}

void write_interval(json::Writer& w, const ActiveInterval& a) {
  w.begin_object();
  w.key("measurement_id").string(a.measurement_id);
  w.key("secret").bytes(a.secret.view());
  // Left out when absent, while an absent entry is written as null; read_interval accepts both.
  if (a.sending_secret) w.key("sending_secret").bytes(a.sending_secret->view());
  w.key("consent_version").string(a.consent_version);
  w.key("started_at").i64(a.started_at);
  w.key("expires_at").i64(a.expires_at);
  w.key("entry");
  if (a.entry) {
    daily::write(w, *a.entry);
  } else {
    w.null();
  }
  w.end_object();
}

void write_deletion(json::Writer& w, const StoredDeletion& d) {
  w.begin_object();
  w.key("measurement_id").string(d.measurement_id);
  w.key("secret").bytes(d.secret.view());
  w.key("requested_at").i64(d.requested_at);
  w.key("expires_at").i64(d.expires_at);
  w.end_object();
}

bool read_interval(json::Reader& r, ActiveInterval& a) {
  // The callback gets a key's position in this list, and the same position is its bit in `seen`.
  // Names, case numbers and the mask below must change together: sending_secret is bit 2 and entry
  // bit 6, the two zeros in the mask.
  auto seen =
      r.object({"measurement_id", "secret", "sending_secret", "consent_version", "started_at", "expires_at", "entry"},
               [&](std::size_t i) {
                 switch (i) {
                   case 0:
                     return r.string(a.measurement_id);
                   case 1:
                     return r.bytes(a.secret, kSecretSize);
                   case 2: {
                     if (r.null()) return true;
                     // Read into a local first, so a malformed value never reaches the interval.
                     SecretBytes s;
                     if (!r.bytes(s, kSecretSize)) return false;
                     a.sending_secret = std::move(s);
                     return true;
                   }
                   case 3:
                     return r.string(a.consent_version);
                   case 4:
                     return r.i64(a.started_at);
                   case 5:
                     return r.i64(a.expires_at);
                   default: {
                     if (r.null()) return true;
                     daily::EntryContext e;
                     if (!daily::read(r, e)) return false;
                     a.entry = std::move(e);
                     return true;
                   }
                 }
               });
  // measurement_id, secret, consent_version, started_at, expires_at
  return seen && json::has_all(*seen, 0b0111011);
}

bool read_deletion(json::Reader& r, StoredDeletion& d) {
  auto seen = r.object({"measurement_id", "secret", "requested_at", "expires_at"}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.string(d.measurement_id);
      case 1:
        return r.bytes(d.secret, kSecretSize);
      case 2:
        return r.i64(d.requested_at);
      default:
        return r.i64(d.expires_at);
    }
  });
  return seen && *seen == 0b1111;
}

bool read_state(json::Reader& r, ProtectedState& s) {
  auto seen = r.object({"continued_consent", "active", "pending", "last_deletion"}, [&](std::size_t i) {
    switch (i) {
      case 0: {
        // Null leaves the flag unset, a third state apart from true and false.
        if (r.null()) return true;
        bool b = false;
        if (!r.boolean(b)) return false;
        s.continued_consent = b;
        return true;
      }
      case 1: {
        if (r.null()) return true;
        ActiveInterval a;
        if (!read_interval(r, a)) return false;
        s.active = std::move(a);
        return true;
      }
      case 2:
        return r.array([&] {
          StoredDeletion d;
          if (!read_deletion(r, d)) return false;
          s.pending.push_back(std::move(d));
          return true;
        });
      default: {
        std::string t;
        if (!r.string(t)) return false;
        // A status text that matches no known value fails the whole document; it is not replaced
        // by a default.
        auto status = base::parse_enum<DeletionStatus>(t);
        if (!status) return false;
        s.last_deletion = *status;
        return true;
      }
    }
  });
  // Only pending and last_deletion, bits 2 and 3, are required. A missing consent flag or active
  // interval reads as unset.
  return seen && json::has_all(*seen, 0b1100);
}

// Invariants, checked in this order: consent flag, capacity, each pending
// entry (distinct id, UUID form, times), then the active interval.
bool invariants_hold(const ProtectedState& s) {
  // An unset flag equals neither false nor true, so it passes both checks, with or without an
  // active interval.
  if (s.active && s.continued_consent == false) return false;
  if (!s.active && s.continued_consent == true) return false;
  // The active interval takes a slot too, so withdrawing it, which turns it into a pending entry,
  // cannot push the list over the limit.
  if (s.pending.size() + (s.active ? 1 : 0) > kMaxIntervals) return false;
  for (std::size_t i = 0; i < s.pending.size(); ++i) {
    const StoredDeletion& d = s.pending[i];
    if (s.active && d.measurement_id == s.active->measurement_id) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (s.pending[j].measurement_id == d.measurement_id) return false;
    }
    if (!is_uuid(d.measurement_id)) return false;
    // An entry must still have time left at its request. Its span may be shorter than 90 days,
    // since the request can come well after the interval's start.
    if (d.requested_at >= d.expires_at) return false;
    // expires_at - requested_at <= 90 days, computed without overflow.
    if (static_cast<__int128>(d.expires_at) - d.requested_at > kIntervalSeconds) return false;
  }
  if (s.active) {
    const ActiveInterval& a = *s.active;
    if (!is_uuid(a.measurement_id)) return false;
    // A document with an active interval under another consent version fails to load; it does not
    // count as switched off.
    if (a.consent_version != kConsentVersion) return false;
    if (a.entry && !a.entry->build.valid()) return false;
    if (!civil::in_range(a.started_at) || !civil::in_range(a.expires_at)) return false;
    // Exact here, unlike the upper bound for pending entries: interval_end sets both times
    // together.
    if (static_cast<__int128>(a.expires_at) - a.started_at != kIntervalSeconds) return false;
  }
  return true;
}

// started_at = now, expires_at = now + 90 days, both writable as UTC text.
Result<std::int64_t> interval_end(std::int64_t now) {
  if (!civil::in_range(now) || now > std::numeric_limits<std::int64_t>::max() - kIntervalSeconds) {
    return fail(codes::kInvalidTime);
  }
  const std::int64_t end = now + kIntervalSeconds;
  // The end needs its own check: a `now` in the last 90 days of the year 9999 is in range while
  // its end is not.
  if (auto u = daily::utc(end); !u) return fail(u.error());
  return end;
}

Result<SecretBytes> draw_secret(base::RandomSource& random) {
  SecretBytes s = SecretBytes::zeros(kSecretSize);
  if (!random.fill(s.mutable_view())) return fail(codes::kRandomUnavailable);  // wiped by s
  return s;
}

}  // namespace

std::string_view text(DeletionStatus s) { return base::to_string(s); }

ActiveInterval ActiveInterval::clone() const {
  return {measurement_id, secret.clone(), clone_opt(sending_secret), consent_version, started_at, expires_at, entry};
}

StoredDeletion StoredDeletion::clone() const { return {measurement_id, secret.clone(), requested_at, expires_at}; }

ProtectedState ProtectedState::clone() const {
  ProtectedState s;
  s.continued_consent = continued_consent;
  if (active) s.active = active->clone();
  for (const auto& d : pending) s.pending.push_back(d.clone());
  s.last_deletion = last_deletion;
  return s;
}

base::Json to_json(const MeasurementStatus& s) {
  base::Json j = base::Json::object();
  j["available"] = s.available;
  j["enabled"] = s.enabled;
  j["deletionStatus"] = std::string(text(s.deletion_status));
  j["pendingDeletionCount"] = s.pending_deletion_count;
  return j;
}

// Accepts lowercase version 4 identifiers, the form random_id makes: '4' at index 14 and one of 8,
// 9, a or b at index 19. The length test comes first, so the fixed positions exist.
bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '4') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!is_hex_lower(c)) {
      return false;
    }
  }
  return true;
}

Result<ProtectedState> parse_document(std::span<const std::uint8_t> bytes) {
  // Size, syntax, trailing content and broken invariants all give the same error, so a caller
  // cannot tell them apart by code.
  if (bytes.size() > kMaxDocument) return fail(codes::kProtectedStoreUnavailable);
  auto r = json::Reader::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ProtectedState s;
  if (!r || !read_state(*r, s) || !r->at_end()) return fail(codes::kProtectedStoreUnavailable);
  if (!invariants_hold(s)) return fail(codes::kProtectedStoreUnavailable);
  return s;
}

SecretBytes serialize_document(const ProtectedState& s) {
  // The starting size grows with the list: three pending entries give 1024 + 200 * 4 = 1824 bytes.
  json::Writer w(1024 + 200 * (s.pending.size() + 1));
  w.begin_object();
  // An unset flag is left out, so it reads back as unset and not as a refusal.
  if (s.continued_consent) w.key("continued_consent").boolean(*s.continued_consent);
  w.key("active");
  if (s.active) {
    write_interval(w, *s.active);
  } else {
    w.null();
  }
  w.key("pending").begin_array();
  for (const auto& d : s.pending) write_deletion(w, d);
  w.end_array();
  w.key("last_deletion").string(text(s.last_deletion));
  w.end_object();
  return std::move(w.buffer());
}

// A store that holds no document gives the default state; only a failed read or a refused document
// is an error.
Result<ProtectedState> load_protected(ProtectedStore& store) {
  auto loaded = store.load();
  if (!loaded) return fail(loaded.error());
  // The read bytes live in `loaded` and are wiped when it goes, on every path.
  if (!loaded.value()) return ProtectedState{};
  return parse_document(loaded.value()->view());
}

// A failure sets the flag, but a success does not clear it; that is left to the caller. `dirty`
// may be null.
Result<void> save(ProtectedStore& store, const ProtectedState& state, bool* dirty) {
  SecretBytes bytes = serialize_document(state);
  auto written = store.save(bytes.view());
  if (!written) {
    if (dirty != nullptr) *dirty = true;
    return fail(written.error());
  }
  return {};
}

Result<void> withdraw_protected(ProtectedStore& store, std::int64_t now, std::int64_t requested_at) {
  auto loaded = load_protected(store);
  if (!loaded) return fail(loaded.error());
  ProtectedState& s = loaded.value();
  // An unset flag counts as continuing, so a first withdrawal on an empty store still saves the
  // refusal.
  const bool was_continuing = s.continued_consent != false;
  s.continued_consent = false;
  const bool had_active = s.active.has_value();
  if (s.active) {
    ActiveInterval& a = *s.active;
    if (now < a.expires_at) {
      // The request time is kept between the interval's start and now. With a start of 1000 and
      // now 1500, a request at 1200 stays 1200, one at 900 becomes 1000 and one at 1700 becomes
      // 1500. Both now and the start lie before expires_at, so the entry meets the invariant on
      // its times.
      const std::int64_t at = std::min(std::max(now, a.started_at), std::max(requested_at, a.started_at));
      // The deletion carries the id, the secret and the original expiry; the sending secret goes
      // with the interval.
      s.pending.push_back({a.measurement_id, a.secret.clone(), at, a.expires_at});
    } else {
      // An interval already past its expiry queues no deletion.
      s.last_deletion = DeletionStatus::Expired;
    }
    s.active.reset();
  }
  // A repeated withdrawal changes nothing and writes nothing.
  if (!had_active && !was_continuing) return {};
  return save(store, s, nullptr);
}

Result<std::string> random_id(base::RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  if (!random.fill(b)) return fail(codes::kRandomUnavailable);
  // Sets the version and variant bits that is_uuid looks for: 0xAB in byte 6 becomes 0x4B and 0xFF
  // in byte 8 becomes 0xBF. After the hyphens go in, these digits stand at index 14 and 19.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex;
  hex.reserve(32);
  base::append_hex(hex, b);
  std::string id;
  id.reserve(36);
  id.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4).append(1, '-');
  id.append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
  return id;
}

namespace credentials {
Result<SecretBytes> random_sending_secret(base::RandomSource& random) { return draw_secret(random); }
}  // namespace credentials

Result<void> consent_step(ConsentContext& ctx, ProtectedState& s, std::int64_t now) {
  if (!civil::in_range(now)) {
    // With an unusable clock no expiry can be judged, so the state stays as it is. An active
    // interval gets the loss recorded before the error is returned.
    if (s.active) {
      if (auto r = ctx.record_loss(s.active->measurement_id, 0); !r) return fail(r.error());
    }
    return fail(codes::kInvalidTime);
  }
  bool changed = false;
  const std::size_t before = s.pending.size();
  // An entry expires at the very second of expires_at, the same boundary the active interval has
  // below and in withdraw_protected.
  std::erase_if(s.pending, [now](const StoredDeletion& d) { return d.expires_at <= now; });
  const bool dropped_pending = s.pending.size() != before;
  changed = dropped_pending;

  if (s.active && s.active->expires_at <= now) {
    // Renewal needs measurement to be available and consent not refused; otherwise the interval
    // ends here.
    if (ctx.available && s.continued_consent != false) {
      auto end = interval_end(now);
      if (!end) return fail(end.error());
      auto id = random_id(ctx.random);
      if (!id) return fail(id.error());
      auto secret = draw_secret(ctx.random);
      if (!secret) return fail(secret.error());
      auto sending = credentials::random_sending_secret(ctx.random);
      if (!sending) return fail(sending.error());
      daily::EntryContext entry = ctx.entry;
      entry.origin = daily::Origin::Reset;
      // Replaced only after the end, the id and both secrets were obtained, so a failure above
      // leaves the expired interval in place for a later call to try again.
      s.active = ActiveInterval{std::move(id).value(),
                                std::move(secret).value(),
                                std::move(sending).value(),
                                std::string(kConsentVersion),
                                now,
                                end.value(),
                                std::move(entry)};
      s.continued_consent = true;
    } else {
      // The interval ends without a pending deletion. The flag must go to false with it, since a
      // true flag without an active interval breaks the invariants.
      s.active.reset();
      s.continued_consent = false;
      s.last_deletion = DeletionStatus::Expired;
    }
    changed = true;
  }
  // Applies after a renewal as well, so the status still tells of the dropped deletion.
  if (dropped_pending) s.last_deletion = DeletionStatus::Expired;
  // The caller's state is already changed at this point. If the save fails it stays changed, and
  // the dirty flag notes that the store is behind.
  if (changed) return save(ctx.store, s, &ctx.protected_dirty);
  return {};
}

Result<void> turn_on(ConsentContext& ctx, ProtectedState& s, std::int64_t now) {
  // Turning on twice succeeds without a new id, new secrets or a write.
  if (s.active) return {};
  // The new interval needs a free slot, so a list that is exactly full is refused too; otherwise
  // the saved document would fail its own capacity check on the next load.
  if (s.pending.size() >= kMaxIntervals) return fail(codes::kDeletionCapacity);
  auto end = interval_end(now);
  if (!end) return fail(end.error());
  auto secret = draw_secret(ctx.random);
  if (!secret) return fail(secret.error());
  auto id = random_id(ctx.random);
  if (!id) return fail(id.error());
  auto sending = credentials::random_sending_secret(ctx.random);
  if (!sending) return fail(sending.error());
  // Works on a copy that replaces the caller's state only once it is saved, so a failed save
  // leaves measurement off in memory.
  ProtectedState next = s.clone();
  next.active = ActiveInterval{std::move(id).value(),
                               std::move(secret).value(),
                               std::move(sending).value(),
                               std::string(kConsentVersion),
                               now,
                               end.value(),
                               ctx.entry};
  next.continued_consent = true;
  if (auto saved = save(ctx.store, next, &ctx.protected_dirty); !saved) return saved;
  s = std::move(next);
  return {};
}

MeasurementStatus status_of(const ProtectedState& s, bool available) {
  MeasurementStatus st;
  st.pending_deletion_count = s.pending.size();
  // Any waiting deletion hides the last result, which shows again once the list is empty.
  st.deletion_status = s.pending.empty() ? s.last_deletion : DeletionStatus::Pending;
  st.available = available;
  st.enabled = s.active.has_value();
  return st;
}

std::optional<Permit> current_permit(const ProtectedState& s, bool available, std::int64_t now) {
  // An interval without an entry gives no permit, nor does a clock set back before the start.
  // Expiry is not tested here: the permit carries expires_at, and consent_step is what ends or
  // renews the interval.
  if (!available || !s.active || !s.active->entry || now < s.active->started_at) return std::nullopt;
  return Permit{s.active->measurement_id, s.active->started_at, s.active->expires_at};
}

// Has the same conditions as the permit, so an id is given exactly when a permit would be.
std::optional<std::string> current_interval(const ProtectedState& s, bool available, std::int64_t now) {
  auto p = current_permit(s, available, now);
  if (!p) return std::nullopt;
  return std::move(p->measurement_id);
}

}  // namespace measurement
