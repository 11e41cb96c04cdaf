#pragma once
// JSON as the program speaks it: insertion-ordered objects (member order is
// part of several wire formats), compact output, and strict argument decoders
// that refuse instead of converting.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/enum_text.hpp"
#include "base/result.hpp"

namespace base {

using Json = nlohmann::ordered_json;

// Compact one-line text. Invalid UTF-8 in strings is replaced, never thrown on.
std::string to_line(const Json& value);

// Arrays and objects nested deeper than this are refused by every reader of
// outside JSON: copying or comparing a value recurses once per level, so a
// deeper value could overflow a thread's stack.
inline constexpr int kMaxJsonDepth = 128;

// Objects with more members than this are refused by every reader of
// outside JSON: an object finds a member by comparing names one by one, so
// whatever looks names up in a large object pays in proportion to its size
// for each. Nothing the program reads comes near it.
inline constexpr std::size_t kMaxJsonMembers = 256;

// Why a JSON text was refused.
enum class JsonFault : std::uint8_t { Syntax, TooDeep, RepeatedName, TooManyMembers };
// "not valid JSON", "nested deeper than 128 levels", "an object repeats a
// member name", "an object has more than 256 members"
std::string_view describe(JsonFault fault);

// Parses one JSON text of at most kMaxJsonDepth levels and at most
// kMaxJsonMembers members per object (the parse stops at the first member
// past it); with `unique_names` an object that repeats a member name is
// refused as well (an object cannot represent both values faithfully).
Result<Json, JsonFault> read_json(std::string_view text, bool unique_names);

// read_json without and with unique names; nullopt for any refusal.
std::optional<Json> parse_json(std::string_view text);
std::optional<Json> parse_json_unique_keys(std::string_view text);

namespace decode {

// Each decoder takes one JSON value and gives the typed value or the decoder's
// message ("invalid type: string \"x\", expected u64").
Result<std::uint64_t, std::string> u64(const Json& v);
Result<std::uint32_t, std::string> u32(const Json& v);
Result<std::uint8_t, std::string> u8(const Json& v);
Result<std::int32_t, std::string> i32(const Json& v);
Result<std::int64_t, std::string> i64(const Json& v);
Result<double, std::string> f64(const Json& v);
Result<bool, std::string> boolean(const Json& v);
Result<std::string, std::string> string(const Json& v);
Result<std::vector<std::uint8_t>, std::string> bytes(const Json& v);
// A closed string enumeration: the value string itself, or an object whose
// single key is the value's name (with null as its content). Gives the index.
Result<std::size_t, std::string> variant(const Json& v, std::initializer_list<std::string_view> names);

// The name a closed-enumeration value gives (either form above), or the
// invalid-type message.
Result<std::string, std::string> variant_name(const Json& v);
// "unknown variant `x`, expected `a` or `b`"
std::string unknown_variant(std::string_view name, std::string_view expected);

// An enumeration with a text table, read as `variant` reads its names.
template <TextEnum E>
Result<E, std::string> enumeration(const Json& v) {
  auto name = variant_name(v);
  if (!name.ok()) return err(std::move(name).error());
  if (auto e = parse_enum<E>(name.value())) return *e;
  return err(unknown_variant(name.value(), expected_texts<E>()));
}

// A record read strictly: an object with exactly these members (none
// unknown, none missing), or an array holding them in this order. Gives the
// member values in the order of `names`.
Result<std::vector<Json>, std::string> record(const Json& v, std::string_view record_name,
                                              std::initializer_list<std::string_view> names);

// How a JSON value is described in decoder messages: `string "x"`, `integer 5`.
std::string describe(const Json& v);

}  // namespace decode

// Gathering a command's arguments. Missing key and null are both "absent".
// The messages are the program's own texts, answered for an argument that
// cannot be gathered.
std::string missing_key_message(std::string_view command, std::string_view key);
std::string invalid_arg_message(std::string_view command, std::string_view key, std::string_view why);

template <class F>
auto required_arg(const Json& args, std::string_view command, std::string_view key, F&& decoder)
    -> Result<std::decay_t<decltype(decoder(args).value())>, std::string> {
  using T = std::decay_t<decltype(decoder(args).value())>;
  if (!args.is_object()) return err(missing_key_message(command, key));
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return err(missing_key_message(command, key));
  auto r = decoder(*it);
  if (!r.ok()) return err(invalid_arg_message(command, key, r.error()));
  return T(std::move(r).value());
}

template <class F>
auto optional_arg(const Json& args, std::string_view command, std::string_view key, F&& decoder)
    -> Result<std::optional<std::decay_t<decltype(decoder(args).value())>>, std::string> {
  using T = std::decay_t<decltype(decoder(args).value())>;
  if (!args.is_object()) return std::optional<T>{};
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<T>{};
  auto r = decoder(*it);
  if (!r.ok()) return err(invalid_arg_message(command, key, r.error()));
  return std::optional<T>(std::move(r).value());
}

}  // namespace base
