#pragma once
// What the sender takes from the measurement store and hands to the service
// client: the sending identity of the active interval, the registration and
// upload material, deletion requests, and the deletion verifier.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/presence/credential/secret_bytes.hpp"
#include "measurement/daily.hpp"

namespace measurement {

namespace credentials {

// A copy of the active interval's sending identity; the secret is wiped when
// the credentials go.
struct SendingCredentials {
  std::string measurement_id;
  std::string consent_version;
  daily::EntryContext entry;
  presence::credential::SecretBytes sending_secret;
  std::int64_t started_at = 0;
  std::int64_t expires_at = 0;

  SendingCredentials clone() const {
    return {measurement_id, consent_version, entry, sending_secret.clone(), started_at, expires_at};
  }
};

}  // namespace credentials

namespace transport {

// The 19-byte domain label of deletion verifiers. The service computes the
// same digest, so this text is fixed for good; the service's test fake uses
// this constant.
inline constexpr std::string_view kVerifierLabel = "pelorine-measure-v1";
static_assert(kVerifierLabel.size() == 19);

// Lower-case hex SHA-256 of label, purpose, ":v1:", id, ":", the 32 secret bytes.
std::string verifier(std::string_view purpose, std::string_view measurement_id, std::span<const std::uint8_t> secret);

struct Registration {
  std::string measurement_id;
  daily::Subject subject;
  daily::Channel channel = daily::Channel::Pilot;
};

struct RegistrationBody {
  std::uint64_t schema_version = 1;
  Registration registration;
  std::string consent_version;
  std::string deletion_verifier;
};

struct RegistrationMaterial {
  credentials::SendingCredentials credentials;
  RegistrationBody body;
};

struct UploadMaterial {
  RegistrationMaterial registration;
  std::vector<daily::PendingSnapshot> rows;  // 1 to 20, in upload order
};

}  // namespace transport

// A copy of one pending deletion; the secret is wiped when it goes.
struct DeletionRequest {
  std::string measurement_id;
  presence::credential::SecretBytes secret;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;
  bool operator==(const DeletionRequest&) const = default;
};

}  // namespace measurement
