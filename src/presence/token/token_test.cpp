/*
 * Checks the token machine without any I/O: each test feeds it replies and clock values by hand
 * and reads back the command, state and due time. Most machine tests start from requested(),
 * because a challenge is accepted only after begin() has asked for one. A fixed device key lets
 * the proof be verified with the matching public key. Separate tests cover the back-off arithmetic
 * and the mapping of error replies, which need no machine.
 */
#include "presence/token/token.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace presence::token {
namespace {

// Builds the key from the same 32 bytes on each call, so the public key taken in the proof test
// belongs to the key held by the machine.
credential::SigningKey key() { return credential::signing_key_from_slice(std::vector<std::uint8_t>(32, 9)).value(); }

// Returns an empty vector when decoding fails, which the caller's size check then catches. The
// buffer starts at the text's length, more than enough because four characters decode to at most
// three bytes.
std::vector<std::uint8_t> unbase64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(len);
  return out;
}

// Returns a machine in ChallengeRequested, begun at time zero.
TokenMachine requested(std::string id = "abc") {
  TokenMachine m(std::move(id), key());
  EXPECT_TRUE(m.begin(Instant{}));
  return m;
}

TEST(TokenProof, LabelLayoutAndSignature) {
  EXPECT_EQ(kProofLabel, "pelorine-presence-device-proof-v1");
  const auto proof = proof_text("abc", "xyz");
  // 33 for the label, 17 for the credential line, 13 for the challenge line, 12 for the audience
  // and 3 line feeds make 78. The last line has no line feed after it.
  EXPECT_EQ(proof.size(), 78u);
  EXPECT_EQ(proof, "pelorine-presence-device-proof-v1\ncredential_id:abc\nchallenge:xyz\naud:presence");

  auto m = requested();
  auto cmd = m.challenge_succeeded("xyz");
  ASSERT_TRUE(cmd);
  const auto& t = std::get<TokenCommand::RequestToken>(cmd->value);
  // 64 bytes are 21 groups of three and one byte over: 22 groups of four characters make 88, and
  // the lone last byte gives the two padding signs.
  EXPECT_EQ(t.signature.size(), 88u);
  EXPECT_TRUE(t.signature.ends_with("=="));
  const auto sig = unbase64(t.signature);
  // Must stop the test on a wrong size, since the verify call below reads 64 bytes from sig
  // whatever its length.
  ASSERT_EQ(sig.size(), 64u);
  const auto pk = key().public_key();
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(proof.data()), proof.size(),
                                        pk.data()),
            0);
  EXPECT_EQ(m.state(), TokenState::TokenRequested);
  EXPECT_EQ(base::to_line(cmd->body()),
            R"({"challenge":"xyz","credential_id":"abc","signature":")" + t.signature + R"("})");
  EXPECT_EQ(base::to_line(TokenCommand{TokenCommand::RequestChallenge{"abc"}}.body()), R"({"credential_id":"abc"})");
}

TEST(TokenProof, ChallengeTable) {
  struct Case {
    const char* name;
    std::string challenge;
    bool signed_;
  };
  // The limit counts bytes, with 256 still accepted. Bytes above ASCII pass even when they are not
  // valid UTF-8, as the lone 0x80 shows, while control characters and DEL are refused. A line feed
  // matters most, because the proof separates its fields with one.
  const Case cases[] = {
      {"256 bytes", std::string(256, 'c'), true},
      {"non-ASCII as received", "ちゃれんじ\x80", true},
      {"257 bytes", std::string(257, 'c'), false},
      {"empty", "", false},
      {"tab", "a\tb", false},
      {"line feed", "a\nb", false},
      {"DEL", "a\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = requested();
    auto cmd = m.challenge_succeeded(c.challenge);
    EXPECT_EQ(cmd.has_value(), c.signed_);
    // A refused challenge leaves the state as it was and sets no retry.
    EXPECT_EQ(m.state(), c.signed_ ? TokenState::TokenRequested : TokenState::ChallengeRequested);
    if (cmd) {
      EXPECT_EQ(std::get<TokenCommand::RequestToken>(cmd->value).challenge, c.challenge);
    }
  }
  TokenMachine idle("abc", key());
  EXPECT_FALSE(idle.challenge_succeeded("x")) << "not asked for";
}

TEST(TokenMachineStates, FailureKinds) {
  // Three outcomes: challenge and signature errors are RetryRejected, credential errors stop the
  // flow for good, and the rest are RetryTransient. Both retry states wait and then begin again
  // with a new challenge.
  const std::pair<TokenFailure, TokenState> table[] = {
      {TokenFailure::ChallengeExpired, TokenState::RetryRejected},
      {TokenFailure::ChallengeInvalid, TokenState::RetryRejected},
      {TokenFailure::ChallengeUsed, TokenState::RetryRejected},
      {TokenFailure::CredentialExpired, TokenState::Stopped},
      {TokenFailure::CredentialInvalid, TokenState::Stopped},
      {TokenFailure::RateLimited, TokenState::RetryTransient},
      {TokenFailure::RevocationPropagationFailed, TokenState::RetryTransient},
      {TokenFailure::SignatureInvalid, TokenState::RetryRejected},
      {TokenFailure::NetworkUnavailable, TokenState::RetryTransient},
  };
  for (auto [kind, state] : table) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto m = requested();
    // Gives the machine a token first, so that the check below proves a failure of any kind drops
    // it.
    m.token_succeeded(credential::SecretText(std::string_view("tok")));
    // A first failure at 10 s with zero jitter waits the base of 1 s, so until is 11 s; one
    // nanosecond earlier is still too soon.
    m.fail(kind, Instant{10, 0}, std::nullopt, 0);
    EXPECT_EQ(m.state(), state);
    EXPECT_FALSE(m.holds_token());
    if (state == TokenState::Stopped) {
      EXPECT_FALSE(m.until());
      EXPECT_FALSE(m.retry(Duration::max())) << "a stopped machine never retries";
    } else {
      EXPECT_FALSE(m.retry(Instant{10, 999'999'999}));
      EXPECT_TRUE(m.retry(Instant{11, 0})) << "due exactly at until";
      EXPECT_EQ(m.state(), TokenState::ChallengeRequested);
    }
  }
}

TEST(TokenMachineStates, DelaysAndReset) {
  auto m = requested();
  // The delay doubles from 1 s; the seventh would be 64 s and is cut to the 60 s maximum. The
  // failures follow one another with no retry between them, and each still counts.
  const std::uint64_t expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (auto secs : expected) {
    m.fail(TokenFailure::NetworkUnavailable, Instant{100, 0}, std::nullopt, 0);
    EXPECT_EQ(*m.until(), (Instant{100 + secs, 0}));
  }
  // The last failure set until to 160 s, so 200 s is past due.
  ASSERT_TRUE(m.retry(Instant{200, 0}));
  m.token_succeeded(credential::SecretText(std::string_view("tok")));
  EXPECT_EQ(m.state(), TokenState::Issued);
  EXPECT_EQ(m.take_token()->view(), "tok");
  EXPECT_FALSE(m.holds_token());
  m.fail(TokenFailure::NetworkUnavailable, Instant{100, 0}, std::nullopt, 0);
  EXPECT_EQ(*m.until(), (Instant{101, 0})) << "an issued token resets the series";
  // Adding a delay to the largest instant must stay at the maximum and not wrap to an early time,
  // which would make the retry due at once.
  m.fail(TokenFailure::RateLimited, Duration::max(), std::nullopt, 0);
  EXPECT_EQ(*m.until(), Duration::max());
}

TEST(BackoffPolicyDelay, RetryAfterAndJitter) {
  const BackoffPolicy p;
  // A retry-after replaces the computed delay but is still capped: 90 s becomes 60 s.
  EXPECT_EQ(p.delay(0, Duration::from_secs(90), 0.7), Duration::from_secs(60));
  EXPECT_EQ(p.delay(0, Duration::from_secs(5), 1), Duration::from_secs(5)) << "no jitter on a retry-after";
  // Jitter is clamped to the range -1 to 1 before it scales the 0.2 fraction: 5 counts as 1 and
  // gives 1.2 s, -5 counts as -1 and gives 0.8 s.
  EXPECT_EQ(p.delay(0, std::nullopt, 5), (Duration{1, 200'000'000}));
  EXPECT_EQ(p.delay(0, std::nullopt, -5), (Duration{0, 800'000'000}));
  // Jitter is applied after the cap, so a computed delay can exceed the maximum: 60 s times 1.2 is
  // 72 s.
  EXPECT_EQ(p.delay(10, std::nullopt, 1), Duration::from_secs(72));
  // A huge attempt number must reach the cap without overflowing the doubling, and the next check
  // does the same for a base already at the largest duration.
  EXPECT_EQ(p.delay(4'000'000'000u, std::nullopt, 0), Duration::from_secs(60));
  EXPECT_EQ((BackoffPolicy{0.2, Duration::max(), Duration::max()}.delay(3, std::nullopt, 0)), Duration::max());
}

TEST(TokenFailureFromReply, ErrorCodes) {
  EXPECT_EQ(token_failure_from_reply(R"({"error":{"code":"challenge_used"}})"), TokenFailure::ChallengeUsed);
  EXPECT_EQ(token_failure_from_reply(R"({"error":{"code":"credential_expired","x":1}})"),
            TokenFailure::CredentialExpired);
  EXPECT_EQ(token_failure_from_reply(R"({"error":{"code":"signature_invalid"}})"), TokenFailure::SignatureInvalid);
  // In turn: an unknown code, a code that is not a string, a code outside the error object, and
  // texts that are not JSON. Each falls back to the kind that is retried.
  for (const char* body :
       {R"({"error":{"code":"other"}})", R"({"error":{"code":5}})", R"({"code":"rate_limited"})", "not json", ""}) {
    EXPECT_EQ(token_failure_from_reply(body), TokenFailure::NetworkUnavailable) << body;
  }
}

}  // namespace
}  // namespace presence::token
