#pragma once
// The client side of the measurement service: one HTTPS client bound to the
// service's origin, the one request primitive (`post`) and the three
// exchanges (registration, upload, deletion), each turning a reply into one
// typed outcome. Replies are read strictly: an unknown, repeated or mistyped
// member, or anything after the value, makes the reply invalid.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.hpp"
#include "base/result.hpp"
#include "measurement/transport_types.hpp"

namespace measurement::transport {

inline constexpr std::size_t kMaxBody = 65'536;
inline constexpr std::size_t kSecretBytes = 32;

enum class TransportError : std::uint8_t { InvalidEndpoint, InvalidRequest, Network, InvalidReply, TooLarge };
std::string_view text(TransportError e);

enum class Disposition : std::uint8_t { Accepted, Transient, NotFound, Revoked, Rejected };

template <class T>
using TransportResult = base::Result<T, TransportError>;

// What the service echoes for each uploaded snapshot.
struct AckIdentity {
  std::string key;  // [measurementId,jstDay,appVersion,schemaVersion] as compact JSON
  std::uint64_t revision = 0;
  std::string event_id;
  bool operator==(const AckIdentity&) const = default;

  static TransportResult<AckIdentity> from_snapshot(const daily::PendingSnapshot& row);
};

struct PostReply {
  std::uint16_t status = 0;
  std::string body;
};

// Refers to the material it confirms.
struct RegistrationReceipt {
  const RegistrationMaterial* material = nullptr;
};
struct RegistrationOutcome {
  std::optional<RegistrationReceipt> receipt;
  Disposition disposition = Disposition::Transient;
};

// Rows are the batch's own, referred to in batch order.
struct UploadReceipt {
  std::vector<const daily::PendingSnapshot*> acknowledged_rows;
  std::vector<const daily::PendingSnapshot*> quarantined_rows;
  Disposition disposition = Disposition::Transient;
};

struct DeletionReceipt {
  const DeletionRequest* request = nullptr;
};

// Whether (code, status) is a rejection the protocol defines.
bool rejection_status(std::string_view code, std::uint16_t status);
Disposition disposition(std::uint16_t status, std::string_view code);

// The registration reply ({"code"}) or, with `with_id`, the deletion reply
// ({"code", "measurementId"?}); nothing when the body is not one.
struct CodeReply {
  std::string code;
  std::optional<std::string> measurement_id;
};
std::optional<CodeReply> read_code_reply(std::string_view body, bool with_id);

// The batch positions the service acknowledged, or InvalidReply.
TransportResult<std::vector<std::size_t>> parse_upload(std::uint16_t status, std::string_view body,
                                                       std::span<const AckIdentity> identities);

class HttpTransport {
 public:
  // Nothing when the origin is not an absolute URL or the client cannot be
  // built. `trust` is for tests (a test CA); the product passes none.
  static std::optional<HttpTransport> client(std::string_view origin, std::chrono::milliseconds timeout,
                                             bool require_https, base::http::Trust trust = base::http::Trust::system());
  // The built-in origin, 5 s, https only.
  static std::optional<HttpTransport> production();

  // POST `body` to `path` with the bearer formed from the 32-byte `secret`.
  // Every status comes back; only the transfer itself fails. `watch` ends the
  // exchange early (Network) when it says stop.
  TransportResult<PostReply> post(std::string_view body, std::string_view path, std::span<const std::uint8_t> secret,
                                  const base::http::Watch& watch = {}) const;

  TransportResult<RegistrationOutcome> register_classified(const RegistrationMaterial& material,
                                                           const base::http::Watch& watch = {}) const;
  TransportResult<UploadReceipt> upload(const UploadMaterial& material, const base::http::Watch& watch = {}) const;
  // The deletion exchange ("delete" is taken by the language).
  TransportResult<std::optional<DeletionReceipt>> request_deletion(const DeletionRequest& request,
                                                                   const base::http::Watch& watch = {}) const;

  const std::string& origin() const { return origin_; }

 private:
  HttpTransport(std::string origin, base::http::Client client)
      : origin_(std::move(origin)), client_(std::move(client)) {}
  std::string origin_;
  base::http::Client client_;
};

}  // namespace measurement::transport
