/*
 * Reads minisign keys and signatures from base64 and checks a body against them with libsodium.
 * Both inputs take the same path: decode the outer base64, require UTF-8, split into lines, then
 * decode the inner base64 lines and check their exact sizes before any byte is used by position.
 * verify then compares key ids, checks the signature of the body and last the one over the trusted
 * comment, and the first failure decides the error.
 */
#include "updates/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "base/utf8.hpp"

namespace updates::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init gives 0 the first time, 1 when already initialised and -1 on failure. The static
// runs it once, even with several threads.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The lines of a minisign file: split at "\n", a trailing "\r" dropped, one
// final empty line (the file's last newline) ignored.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // `<=` lets the position just after a last newline give an empty line, which is popped below:
  // "a\n\n" ends as "a" and one empty line.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

SignatureError invalid(std::string message) { return {SignatureErrorKind::Invalid, std::move(message)}; }

}  // namespace

// On false `out` may already be overwritten, so callers must not use it.
bool decode_base64(std::string_view text, std::string& out) {
  if (!sodium_ready()) return false;
  // Four characters give at most three bytes; the extra three cover a length that is no multiple
  // of four. 56 characters get 45 bytes of room for 42 decoded ones.
  out.assign(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Decoding stops at the first character outside the alphabet and still reports success, so `end`
  // must be the end of the text. No characters are set to be ignored, so spaces and newlines are
  // refused too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(len);
  return true;
}

base::Result<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
  std::string text;
  // Empty text would decode without error, so it is refused separately.
  if (base64_text.empty() || !decode_base64(base64_text, text)) {
    return base::err(std::string("the public key is not valid base64"));
  }
  if (!base::utf8::valid(text)) return base::err(std::string("the public key is not valid text"));
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return base::err(std::string("the public key is not a minisign public key"));
  }
  std::string raw;
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key.
  if (!decode_base64(lines[1], raw) || raw.size() != 42) {
    return base::err(std::string("the public key is not a minisign public key"));
  }
  if (raw[0] != 'E' || raw[1] != 'd') return base::err(std::string("the public key is not an Ed25519 minisign key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

base::Result<void, SignatureError> verify(const PublicKey& key, std::span<const std::uint8_t> body,
                                          std::string_view signature_base64) {
  std::string text;
  if (!decode_base64(signature_base64, text)) {
    return base::err(SignatureError{SignatureErrorKind::Base64, "the signature is not valid base64"});
  }
  if (!base::utf8::valid(text))
    return base::err(SignatureError{SignatureErrorKind::Text, "the signature is not valid text"});
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return base::err(invalid("the signature is not a minisign signature"));
  }
  std::string sig;
  std::string global;
  // The signature line has 74 bytes, 2 for the algorithm, 8 for the key id and 64 for the
  // signature; the global one is 64 bytes of signature alone.
  if (!decode_base64(lines[1], sig) || sig.size() != 74 || !decode_base64(lines[3], global) || global.size() != 64) {
    return base::err(invalid("the signature is not a minisign signature"));
  }
  bool hashed;
  if (sig[0] == 'E' && sig[1] == 'D') {
    hashed = true;
  } else if (sig[0] == 'E' && sig[1] == 'd') {
    hashed = false;
  } else {
    return base::err(invalid("unsupported signature algorithm"));
  }
  if (std::memcmp(sig.data() + 2, key.key_id.data(), 8) != 0) {
    return base::err(invalid("the signature was made with another key"));
  }
  // Points into `sig`, which must stay unchanged until the end.
  auto sig_bytes = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  int body_ok;
  if (hashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(digest, sizeof digest, body.data(), body.size(), nullptr, 0);
    body_ok = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data());
  } else {
    body_ok = crypto_sign_verify_detached(sig_bytes, body.data(), body.size(), key.key.data());
  }
  if (body_ok != 0) return base::err(invalid("the signature does not verify"));
  std::string_view trusted = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the comment without its prefix
  // or line end, so a comment of 10 characters makes a message of 74 bytes.
  std::vector<unsigned char> signed_comment(sig_bytes, sig_bytes + 64);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return base::err(invalid("the trusted comment's signature does not verify"));
  }
  return {};
}

}  // namespace updates::minisign
