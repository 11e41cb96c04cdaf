// The strict JSON reader and argument decoders behind the page's messages:
// the text parsed as the bridge parses it, the message read, and every
// decoder run on the arguments and on each of their members.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "events/read.hpp"
#include "shell/bridge.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "json_decoder: %s\n", what);
  std::abort();
}

void decode_all(const base::Json& v) {
  namespace d = base::decode;
  (void)d::u64(v);
  (void)d::u32(v);
  (void)d::u8(v);
  (void)d::i32(v);
  (void)d::i64(v);
  (void)d::f64(v);
  (void)d::boolean(v);
  (void)d::string(v);
  (void)d::bytes(v);
  (void)d::variant(v, {"capsule", "overlay"});
  (void)d::variant_name(v);
  (void)d::record(v, "Pair", {"first", "second"});
  (void)d::describe(v);
  (void)events::read_event(v);
  (void)events::read_entry_surface(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = base::read_json(text, false);
  auto unique = base::read_json(text, true);
  if (unique) require(plain && plain.value() == unique.value(), "the two readers disagree");
  if (!plain) return 0;
  const base::Json& v = plain.value();

  // Compact text reads back as the same value.
  auto again = base::read_json(base::to_line(v), false);
  require(again && again.value() == v, "a value does not survive its compact text");

  decode_all(v);
  auto message = shell::bridge::parse_message(v);
  if (!message) return 0;
  if (const auto* invoke = std::get_if<shell::bridge::InvokeMessage>(&message.value())) {
    require(invoke->args.is_object(), "command arguments that are not an object");
    for (const auto& [key, member] : invoke->args.items()) {
      (void)base::required_arg(invoke->args, invoke->name, key, base::decode::u64);
      (void)base::optional_arg(invoke->args, invoke->name, key, base::decode::string);
      decode_all(member);
    }
  }
  return 0;
}
