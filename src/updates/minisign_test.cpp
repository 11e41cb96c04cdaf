/*
 * Checks signature and key parsing with keys generated for the run, so no fixed test vectors are
 * needed. Good signatures and key files are made first, then damaged one part at a time by
 * decoding, editing and encoding again. The expected error kinds follow the order of the checks in
 * verify: outer base64, then text, then everything else.
 */
#include "updates/minisign.hpp"

#include <gtest/gtest.h>

#include "support/update_fixture.hpp"

namespace {

using testing_support::base64;
using testing_support::Bytes;
using testing_support::MinisignKey;
using testing_support::to_bytes;
using updates::minisign::SignatureErrorKind;

// A failed decode is recorded but does not stop the test; the caller gets whatever was written to
// `out`.
std::string decoded(const std::string& b64) {
  std::string out;
  EXPECT_TRUE(updates::minisign::decode_base64(b64, out));
  return out;
}

// Replaces line `index` of a signature file (given and returned as base64).
std::string with_line(const std::string& sig_b64, std::size_t index, const std::function<std::string(std::string)>& f) {
  std::string text = decoded(sig_b64);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // Without a further newline `nl - start` is a huge count, which substr cuts to the rest of the
    // text.
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  // at() throws when the file has no such line, so a wrong index cannot pass unnoticed.
  lines.at(index) = f(lines.at(index));
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return base64(out);
}

class MinisignVerify : public ::testing::Test {
 protected:
  // One pair of keys serves the whole suite; the tests only read them and sign with them.
  static void SetUpTestSuite() {
    key_ = new MinisignKey();
    other_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  updates::minisign::PublicKey public_key() const {
    auto k = updates::minisign::parse_public_key(key_->pubkey_setting());
    EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error());
    return *k;
  }
  static MinisignKey* key_;
  static MinisignKey* other_;
};
MinisignKey* MinisignVerify::key_ = nullptr;
MinisignKey* MinisignVerify::other_ = nullptr;

TEST_F(MinisignVerify, AcceptsHashedAndLegacySignatures) {
  const Bytes body = to_bytes("release archive bytes");
  EXPECT_TRUE(updates::minisign::verify(public_key(), body, key_->sign(body)).ok());
  EXPECT_TRUE(updates::minisign::verify(public_key(), body, key_->sign(body, true)).ok());
  // The configured key is 152 characters of base64, as the build checks.
  EXPECT_EQ(key_->pubkey_setting().size(), 152u);
}

TEST_F(MinisignVerify, RefusesEveryAlteredOrForeignSignature) {
  const Bytes body = to_bytes("release archive bytes");
  const std::string good = key_->sign(body);
  Bytes flipped = body;
  // Changes a single bit: "release" becomes "reldase", and the length stays the same.
  flipped[3] ^= 0x01;
  struct Case {
    const char* name;
    Bytes body;
    std::string signature;
    SignatureErrorKind kind;
  };
  // The edited comment leaves the body's signature intact, so only the global check can refuse it.
  // "three lines" cuts off the global signature, and dropping the first character leaves a length
  // that is no multiple of four.
  const Case cases[] = {
      {"other key", body, other_->sign(body), SignatureErrorKind::Invalid},
      {"flipped byte", flipped, good, SignatureErrorKind::Invalid},
      {"edited trusted comment", body, with_line(good, 2, [](std::string l) { return l + " and more"; }),
       SignatureErrorKind::Invalid},
      {"other key id", body,
       with_line(good, 1,
                 [](std::string l) {
                   std::string raw = decoded(l);
                   // Byte 5 lies in the key id, bytes 2 to 9. The signature bytes stay good, so
                   // the refusal comes from comparing ids.
                   raw[5] ^= 0x20;
                   return base64(raw);
                 }),
       SignatureErrorKind::Invalid},
      {"unknown algorithm", body,
       with_line(good, 1,
                 [](std::string l) {
                   std::string raw = decoded(l);
                   // The second algorithm byte must be 'D' or 'd'.
                   raw[1] = 'X';
                   return base64(raw);
                 }),
       SignatureErrorKind::Invalid},
      {"three lines", body, base64(decoded(good).substr(0, decoded(good).rfind('\n', decoded(good).size() - 2))),
       SignatureErrorKind::Invalid},
      {"bad base64", body, good.substr(1), SignatureErrorKind::Base64},
      {"base64 with a space", body, good.substr(0, 8) + " " + good.substr(8), SignatureErrorKind::Base64},
      {"not text", body, base64("\xff\xfe\xfd untrusted comment"), SignatureErrorKind::Text},
      {"overlong utf-8", body, base64("untrusted comment: \xc0\xaf\n"), SignatureErrorKind::Text},
  };
  for (const auto& c : cases) {
    auto r = updates::minisign::verify(public_key(), c.body, c.signature);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
  }
}

TEST_F(MinisignVerify, PublicKeyMustBeAMinisignEd25519Key) {
  std::string file = key_->public_key_file();
  std::string key_line = file.substr(file.find('\n') + 1);
  // Drops the final newline, which the strict decoder would refuse.
  key_line.pop_back();
  std::string raw = decoded(key_line);
  std::string other_alg = raw;
  // "ED" is accepted in a signature but not in a key.
  other_alg[1] = 'D';
  // In turn: empty, not base64, too few lines, wrong algorithm, 40 bytes instead of 42, and a good
  // key line under a first line without the expected prefix.
  const std::string bad[] = {
      "",
      "not base64!",
      base64("only one line\n"),
      base64("untrusted comment: x\n" + base64(other_alg) + "\n"),
      base64("untrusted comment: x\n" + base64(raw.substr(0, 40)) + "\n"),
      base64("comment: x\n" + key_line + "\n"),
  };
  for (const auto& b : bad) EXPECT_FALSE(updates::minisign::parse_public_key(b).ok()) << b;
  // The same key with "\r\n" line ends is accepted, because the "\r" is removed before the key
  // line is decoded.
  EXPECT_TRUE(updates::minisign::parse_public_key(base64("untrusted comment: x\r\n" + key_line + "\r\n")).ok());
}

}  // namespace
