/*
 * Sends registrations, usage-day batches and deletion requests as JSON POSTs and turns each reply
 * into a typed outcome. The three public calls share one path: build the body, hand it to post
 * with a bearer secret, read the reply strictly, then check that its code and status belong
 * together. An error means the request could not be made or the reply could not be believed; a
 * recognised refusal is a normal result. Upload receipts hold pointers into the caller's material,
 * so that material has to outlive them.
 */
#include "measurement/http_transport.hpp"

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>

#include "base/hex.hpp"
#include "config/measurement_settings.hpp"
#include "measurement/json_io.hpp"

namespace measurement::transport {
namespace {

using base::err;

// Exclusive bound: a stored revision of 2^53 - 1 passes, 2^53 does not.
constexpr std::uint64_t kRevisionBound = 9'007'199'254'740'992ull;  // 2^53

// A code with a single status repeats it, so a lookup can compare both slots without a length.
// Only metadata (400 or 409) and capacity (429 or 503) really have two.
struct Row {
  std::string_view code;
  std::array<std::uint16_t, 2> statuses;
};

// Every rejection the protocol defines, with the statuses it may come with.
constexpr std::array<Row, 22> kRejections{{
    {"late", {400, 400}},
    {"size", {400, 400}},
    {"json", {400, 400}},
    {"batch", {400, 400}},
    {"future", {400, 400}},
    {"schema", {400, 400}},
    {"channel", {400, 400}},
    {"expired", {400, 400}},
    {"interval", {400, 400}},
    {"invalid_payload", {400, 400}},
    {"unauthorized", {401, 401}},
    {"not_found", {404, 404}},
    {"registration_not_found", {404, 404}},
    {"conflict", {409, 409}},
    {"metadata", {400, 409}},
    {"revoked", {410, 410}},
    {"capacity", {429, 503}},
    {"disabled", {503, 503}},
    {"persistence", {503, 503}},
    {"maintenance", {503, 503}},
    {"server_time", {503, 503}},
    {"configuration", {503, 503}},
}};

bool one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  for (auto c : codes) {
    if (c == code) return true;
  }
  return false;
}

// The reply must start with its value; the reader allows white space only after it.
std::optional<json::Reader> parse_reply(std::string_view body) {
  // The empty test has to come first, because front() needs at least one character.
  if (body.empty() || body.front() == ' ' || body.front() == '\t' || body.front() == '\n' || body.front() == '\r') {
    return std::nullopt;
  }
  return json::Reader::parse(body);
}

// An optional member: null counts as absent.
template <class F>
bool optional_member(json::Reader& r, bool& present, F&& read) {
  // The result tells whether reading worked, not whether a value was there, so callers look at
  // present only after a true return.
  if (r.null()) {
    present = false;
    return true;
  }
  present = true;
  return read();
}

}  // namespace

// with_id decides whether measurementId is among the names handed to the reader; registration
// replies are read without it, deletion replies with it.
std::optional<CodeReply> read_code_reply(std::string_view body, bool with_id) {
  auto r = parse_reply(body);
  if (!r) return std::nullopt;
  CodeReply out;
  std::optional<std::uint64_t> seen;
  if (with_id) {
    seen = r->object({"code", "measurementId"}, [&](std::size_t i) {
      if (i == 0) return r->string(out.code);
      bool present = false;
      std::string id;
      if (!optional_member(*r, present, [&] { return r->string(id); })) return false;
      if (present) out.measurement_id = std::move(id);
      return true;
    });
  } else {
    seen = r->object({"code"}, [&](std::size_t) { return r->string(out.code); });
  }
  // The mask has one bit per name in list order, so 1 demands code and leaves measurementId
  // optional. Text left over after the object spoils the whole reply.
  if (!seen || !json::has_all(*seen, 1) || !r->at_end()) return std::nullopt;
  return out;
}

namespace {

bool read_identity(json::Reader& r, AckIdentity& out) {
  auto seen = r.object({"key", "revision", "eventId"}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.string(out.key);
      case 1:
        return r.u64(out.revision);
      default:
        return r.string(out.event_id);
    }
  });
  // All three members are required, since a missing one would leave a default value that could be
  // compared as if the service had sent it.
  return seen && json::has_all(*seen, 0b111);
}

// The service's verdict on one row. stored_revision is accepted by parse_upload only beside the
// status stale.
struct UploadResult {
  AckIdentity identity;
  std::string status;
  std::optional<std::uint64_t> stored_revision;
};

bool read_result(json::Reader& r, UploadResult& out) {
  auto seen = r.object({"key", "revision", "eventId", "status", "storedRevision"}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.string(out.identity.key);
      case 1:
        return r.u64(out.identity.revision);
      case 2:
        return r.string(out.identity.event_id);
      case 3:
        return r.string(out.status);
      default: {
        bool present = false;
        std::uint64_t v = 0;
        if (!optional_member(r, present, [&] { return r.u64(v); })) return false;
        if (present) out.stored_revision = v;
        return true;
      }
    }
  });
  // Four bits for five names: storedRevision, the fifth, may be missing.
  return seen && json::has_all(*seen, 0b1111);
}

// Absent lists are kept apart from empty ones: with both absent the whole request was refused,
// while an empty acknowledged list beside results means that no row was taken.
struct UploadReply {
  std::string code;
  std::optional<std::vector<AckIdentity>> acknowledged;
  std::optional<std::vector<UploadResult>> results;
};

std::optional<UploadReply> read_upload_reply(std::string_view body) {
  auto r = parse_reply(body);
  if (!r) return std::nullopt;
  UploadReply out;
  auto seen = r->object({"code", "acknowledged", "results"}, [&](std::size_t i) {
    bool present = false;
    switch (i) {
      case 0:
        return r->string(out.code);
      case 1: {
        std::vector<AckIdentity> list;
        // Each entry is appended first and then filled in place. If one fails to read, the local
        // list is dropped with the reply, so a half-filled entry never gets out.
        if (!optional_member(*r, present,
                             [&] { return r->array([&] { return read_identity(*r, list.emplace_back()); }); })) {
          return false;
        }
        if (present) out.acknowledged = std::move(list);
        return true;
      }
      default: {
        std::vector<UploadResult> list;
        if (!optional_member(*r, present,
                             [&] { return r->array([&] { return read_result(*r, list.emplace_back()); }); })) {
          return false;
        }
        if (present) out.results = std::move(list);
        return true;
      }
    }
  });
  if (!seen || !json::has_all(*seen, 1) || !r->at_end()) return std::nullopt;
  return out;
}

// The pairs with which the service answers a partial batch.
bool partial_pair(std::string_view code, std::uint16_t status) {
  // Narrower than kRejections: capacity with 503 is a valid refusal of a whole request, but only
  // capacity with 429 may come with per-row results.
  if (status == 400) return one_of(code, {"late", "schema", "future", "expired", "interval"});
  if (status == 410) return code == "revoked";
  if (status == 429) return code == "capacity";
  if (status == 409) return code == "conflict";
  if (status == 503) return one_of(code, {"persistence", "maintenance", "server_time"});
  return false;
}

// Only an oversized reply keeps its own error; every other client failure becomes Network.
TransportError from_http(base::http::Error e) {
  return e == base::http::Error::TooLarge ? TransportError::TooLarge : TransportError::Network;
}

// Members come out in the order of these calls, and each begin_object needs its end_object. The
// sending secret is not part of the body; it travels in the header that post builds.
void write_registration(json::Writer& w, const RegistrationBody& b) {
  const auto& reg = b.registration;
  w.begin_object();
  w.key("schemaVersion").u64(b.schema_version);
  w.key("registration").begin_object();
  w.key("measurementId").string(reg.measurement_id);
  w.key("subject").begin_object();
  w.key("startedAt").string(reg.subject.started_at);
  w.key("expiresAt").string(reg.subject.expires_at);
  w.key("entryAppVersion").string(reg.subject.entry_app_version);
  w.key("entryOsFamily").string(daily::text(reg.subject.entry_os_family));
  w.key("origin").string(daily::text(reg.subject.origin));
  w.end_object();
  w.key("channel").string(daily::text(reg.channel));
  w.end_object();
  w.key("consentVersion").string(b.consent_version);
  w.key("deletionVerifier").string(b.deletion_verifier);
  w.end_object();
}

}  // namespace

std::string_view text(TransportError e) {
  switch (e) {
    case TransportError::InvalidEndpoint:
      return "invalid_endpoint";
    case TransportError::InvalidRequest:
      return "invalid_request";
    case TransportError::Network:
      return "network";
    case TransportError::InvalidReply:
      return "invalid_reply";
    case TransportError::TooLarge:
      return "too_large";
  }
  // Reached only by a value outside the enumerators above.
  return "unknown";
}

// An unknown code matches no row and answers false, whatever the status.
bool rejection_status(std::string_view code, std::uint16_t status) {
  for (const auto& row : kRejections) {
    if (row.code == code) return status == row.statuses[0] || status == row.statuses[1];
  }
  return false;
}

// The pair is checked before the code is trusted with a meaning: revoked with 410 is Revoked, but
// revoked with 500 is no defined pair and stays Transient. What falls through to the end, such as
// late with 400 or conflict with 409, is Rejected.
Disposition disposition(std::uint16_t status, std::string_view code) {
  if (status == 200 && (code == "accepted" || code == "registered")) return Disposition::Accepted;
  if (!rejection_status(code, status)) return Disposition::Transient;
  if (code == "revoked") return Disposition::Revoked;
  if (code == "not_found" || code == "registration_not_found") return Disposition::NotFound;
  if (one_of(code, {"disabled", "capacity", "persistence", "maintenance", "server_time", "configuration"})) {
    return Disposition::Transient;
  }
  return Disposition::Rejected;
}

// The key is the text of a JSON array, whose quoting keeps neighbouring fields apart. Revision and
// event id stay outside it, so two revisions of the same day share one key. parse_upload compares
// this text exactly with the key in the reply, so field order and format must not change.
TransportResult<AckIdentity> AckIdentity::from_snapshot(const daily::PendingSnapshot& row) {
  const auto& s = row.snapshot;
  json::Writer w(128);
  w.begin_array().string(s.measurement_id).string(s.jst_day).string(s.app_version).u64(s.schema_version).end_array();
  return AckIdentity{w.str(), s.revision, s.event_id};
}

// Answers the positions in identities of the rows the service took. One contradiction anywhere
// makes the whole reply invalid, so no row is acknowledged on the strength of a partly wrong
// reply.
TransportResult<std::vector<std::size_t>> parse_upload(std::uint16_t status, std::string_view body,
                                                       std::span<const AckIdentity> identities) {
  const auto invalid = err(TransportError::InvalidReply);
  auto reply = read_upload_reply(body);
  if (!reply) return invalid;
  std::vector<std::size_t> acknowledged;
  // Neither list: the request was refused as a whole. A defined refusal is a success with no
  // positions.
  if (!reply->acknowledged && !reply->results) {
    if (rejection_status(reply->code, status)) return acknowledged;
    return invalid;
  }
  if (!reply->acknowledged || !reply->results) return invalid;
  const auto& results = *reply->results;
  const std::size_t n = identities.size();
  const std::size_t count = results.size();
  if (count < 1 || count > n) return invalid;
  const bool full = status == 200 && reply->code == "accepted";
  // A full reply needs a result for every row; a partial one may stop early. For three rows
  // answered 429 capacity with the results inserted and capacity, position 0 is acknowledged, row
  // 1 is where it stopped and row 2 has no result.
  if (full ? count != n : !partial_pair(reply->code, status)) return invalid;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& result = results[i];
    // Results are matched by position, so they must follow the order in which the rows were sent.
    if (result.identity != identities[i]) return invalid;
    if (!full && i == count - 1) {
      // Where the service stopped: not acknowledged.
      if (result.status != reply->code || result.stored_revision) return invalid;
      continue;
    }
    if (one_of(result.status, {"inserted", "replaced", "duplicate"})) {
      if (result.stored_revision) return invalid;
      acknowledged.push_back(i);
    } else if (result.status == "stale") {
      // Stale means the service holds a newer revision, so it must name one: for a sent revision
      // of 4, anything from 5 to 2^53 - 1. The row is valid here but not acknowledged.
      if (!result.stored_revision || *result.stored_revision <= result.identity.revision ||
          *result.stored_revision >= kRevisionBound) {
        return invalid;
      }
    } else {
      return invalid;
    }
  }
  // The service's own list must equal the one derived from the results, in the same order.
  const auto& listed = *reply->acknowledged;
  if (listed.size() != acknowledged.size()) return invalid;
  for (std::size_t k = 0; k < listed.size(); ++k) {
    if (listed[k] != identities[acknowledged[k]]) return invalid;
  }
  return acknowledged;
}

std::optional<HttpTransport> HttpTransport::client(std::string_view origin, std::chrono::milliseconds timeout,
                                                   bool require_https, base::http::Trust trust) {
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed) return std::nullopt;
  base::http::Policy policy;
  policy.schemes = require_https ? "https" : "http,https";
  // With no redirects, a reply cannot carry the request and its bearer secret on to another
  // address.
  policy.max_redirects = 0;
  policy.total_timeout = timeout;
  policy.read_body = true;
  // The same limit that post sets for request bodies.
  policy.body_cap = kMaxBody;
  policy.proxy_from_environment = false;
  return HttpTransport(std::string(origin), base::http::Client(std::move(policy), std::move(trust)));
}

std::optional<HttpTransport> HttpTransport::production() {
  return client(config::kMeasurementOrigin, std::chrono::seconds(5), true);
}

// Does not judge the status: any that fits 16 bits goes back with its body, and the callers decide
// what it means.
TransportResult<PostReply> HttpTransport::post(std::string_view body, std::string_view path,
                                               std::span<const std::uint8_t> secret,
                                               const base::http::Watch& watch) const {
  if (body.size() > kMaxBody) return err(TransportError::TooLarge);
  if (secret.size() != kSecretBytes) return err(TransportError::InvalidRequest);

  base::http::Request request;
  // Wiped on every way out, together with the header line built from it.
  struct Wipe {
    // Declared after request, so it is destroyed first, while the header values still exist to be
    // overwritten.
    base::http::Request& request;
    ~Wipe() {
      for (auto& [name, value] : request.headers) sodium_memzero(value.data(), value.size());
    }
  } wipe{request};
  request.headers.reserve(2);
  {
    std::string bearer;
    // Room for the 7 characters of the prefix and 64 hex digits. Growing the string midway would
    // leave a piece of the secret behind in freed memory.
    bearer.reserve(71);
    bearer.append("Bearer ");
    base::append_hex(bearer, secret);
    request.headers.emplace_back("Authorization", std::move(bearer));
  }
  request.headers.emplace_back("Content-Type", "application/json");

  // Resolving a path such as /api/deletions keeps the scheme and host of the origin and replaces
  // its path.
  auto base = boost::urls::parse_absolute_uri(origin_);
  auto reference = boost::urls::parse_relative_ref(path);
  if (!base || !reference) return err(TransportError::InvalidEndpoint);
  boost::urls::url target;
  if (!boost::urls::resolve(*base, *reference, target)) return err(TransportError::InvalidEndpoint);

  request.method = "POST";
  request.url = std::string(target.buffer());
  request.body = std::string(body);
  auto response = client_.perform(request, watch);
  if (!response) return err(from_http(response.error()));
  // Checked before the cast, which would turn 65,536 into 0.
  if (response->status < 0 || response->status > 65'535) return err(TransportError::Network);
  return PostReply{static_cast<std::uint16_t>(response->status), std::move(response->body)};
}

// The receipt points at the caller's material, and exists only when the service answered 200 with
// registered.
TransportResult<RegistrationOutcome> HttpTransport::register_classified(const RegistrationMaterial& material,
                                                                        const base::http::Watch& watch) const {
  json::Writer w(128);
  write_registration(w, material.body);
  auto reply = post(w.buffer().text(), "/api/registrations", material.credentials.sending_secret.view(), watch);
  if (!reply) return err(reply.error());
  auto parsed = read_code_reply(reply->body, false);
  if (!parsed) return err(TransportError::InvalidReply);
  if (reply->status == 200 && parsed->code == "registered") {
    return RegistrationOutcome{RegistrationReceipt{&material}, Disposition::Accepted};
  }
  // disposition alone would call an undefined pair Transient; this test makes it InvalidReply
  // instead.
  if (rejection_status(parsed->code, reply->status)) {
    return RegistrationOutcome{std::nullopt, disposition(reply->status, parsed->code)};
  }
  return err(TransportError::InvalidReply);
}

TransportResult<UploadReceipt> HttpTransport::upload(const UploadMaterial& material,
                                                     const base::http::Watch& watch) const {
  const auto& rows = material.rows;
  if (rows.empty() || rows.size() > 20) return err(TransportError::InvalidRequest);
  const auto& body = material.registration.body;
  std::vector<AckIdentity> identities;
  identities.reserve(rows.size());
  for (const auto& row : rows) {
    const auto& s = row.snapshot;
    // One registration and one secret cover the whole batch, so a row of another registration
    // stops it before anything is sent.
    if (s.measurement_id != body.registration.measurement_id || s.subject != body.registration.subject ||
        s.channel != body.registration.channel || s.consent_version != body.consent_version) {
      return err(TransportError::InvalidRequest);
    }
    auto identity = AckIdentity::from_snapshot(row);
    if (!identity) return err(identity.error());
    // A repeated key would put two revisions of one day in a batch. At most 20 rows means at most
    // 190 comparisons.
    for (const auto& earlier : identities) {
      if (earlier.key == identity->key) return err(TransportError::InvalidRequest);
    }
    identities.push_back(std::move(identity).value());
  }
  // Copied in row order, because the positions from parse_upload are used below as indexes into
  // rows.
  std::vector<daily::UsageDaySnapshot> snapshots;
  snapshots.reserve(rows.size());
  for (const auto& row : rows) snapshots.push_back(row.snapshot);
  auto encoded = daily::upload_body(snapshots);
  if (!encoded) return err(TransportError::InvalidRequest);

  auto reply = post(*encoded, "/api/usage-days", material.registration.credentials.sending_secret.view(), watch);
  if (!reply) return err(reply.error());
  auto positions = parse_upload(reply->status, reply->body, identities);
  if (!positions) return err(positions.error());
  // parse_upload has read the reply already; only its code and results matter here.
  auto parsed = read_upload_reply(reply->body);
  UploadReceipt receipt;
  receipt.disposition = disposition(reply->status, parsed->code);
  for (std::size_t i : *positions) receipt.acknowledged_rows.push_back(&rows[i]);
  if (parsed->results) {
    const auto& results = *parsed->results;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // A refusal of the Rejected kind blames the row where the service stopped. For 400 late with
      // inserted, stale and late, row 0 is acknowledged and rows 1 and 2 are quarantined; with 503
      // persistence the last row would be in neither list.
      const bool last_rejected = receipt.disposition == Disposition::Rejected && i + 1 == results.size();
      if (results[i].status == "stale" || last_rejected) receipt.quarantined_rows.push_back(&rows[i]);
    }
  } else if (receipt.disposition == Disposition::Rejected) {
    // Without results no single row can be blamed, so all are quarantined. A Transient, Revoked or
    // NotFound refusal leaves both lists empty.
    for (const auto& row : rows) receipt.quarantined_rows.push_back(&row);
  }
  return receipt;
}

// An empty optional covers both a pending deletion and a defined refusal; the caller cannot tell
// them apart here.
TransportResult<std::optional<DeletionReceipt>> HttpTransport::request_deletion(const DeletionRequest& request,
                                                                                const base::http::Watch& watch) const {
  using None = std::optional<DeletionReceipt>;
  json::Writer w(128);
  w.begin_object().key("measurementId").string(request.measurement_id).key("schemaVersion").u64(1).end_object();
  auto reply = post(w.buffer().text(), "/api/deletions", request.secret.view(), watch);
  if (!reply) return err(reply.error());
  auto parsed = read_code_reply(reply->body, true);
  if (!parsed) return err(TransportError::InvalidReply);
  // A reply that names another measurement must not count as proof of this deletion.
  if (parsed->measurement_id && *parsed->measurement_id != request.measurement_id) {
    return err(TransportError::InvalidReply);
  }
  if (parsed->measurement_id) {
    // None is the optional type itself, so this one holds a receipt, while None{} below is empty.
    if (reply->status == 200 && parsed->code == "deleted") return None{DeletionReceipt{&request}};
    if (reply->status == 202 && parsed->code == "deletion_pending") return None{};
    return err(TransportError::InvalidReply);
  }
  // Without an id only a refusal is believed; deleted or deletion_pending would end as
  // InvalidReply.
  if (rejection_status(parsed->code, reply->status)) return None{};
  return err(TransportError::InvalidReply);
}

}  // namespace measurement::transport
