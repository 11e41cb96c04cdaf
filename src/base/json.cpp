#include "base/json.hpp"

#include <cmath>
#include <limits>
#include <sstream>

std::string base::to_line(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string_view base::describe(JsonFault fault) {
  switch (fault) {
    case JsonFault::Syntax:
      return "not valid JSON";
    case JsonFault::TooDeep:
      return "nested deeper than 128 levels";
    case JsonFault::RepeatedName:
      return "an object repeats a member name";
  }
  return "not valid JSON";
}

auto base::read_json(std::string_view text, bool unique_names) -> Result<Json, JsonFault> {
  // The parser itself keeps its nesting on the heap; a container past the
  // limit is dropped unbuilt (the callback answers false) and the whole text
  // refused, so nothing recursive ever sees it.
  std::vector<std::vector<std::string>> open_objects;
  bool too_deep = false;
  bool duplicate = false;
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // `depth` counts the containers around this one.
        if (depth >= kMaxJsonDepth) {
          too_deep = true;
          return false;
        }
        if (unique_names && event == Json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (unique_names && !open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        // Keys inside a dropped container still arrive; the text is refused
        // anyway, so they are not compared.
        if (!unique_names || too_deep || open_objects.empty()) break;
        auto& keys = open_objects.back();
        const auto& k = parsed.get_ref<const std::string&>();
        for (const auto& seen : keys) {
          if (seen == k) duplicate = true;
        }
        keys.push_back(k);
        break;
      }
      default:
        break;
    }
    return true;
  };
  Json v = Json::parse(text.begin(), text.end(), check, false);
  if (v.is_discarded()) return err(too_deep ? JsonFault::TooDeep : JsonFault::Syntax);
  if (too_deep) return err(JsonFault::TooDeep);
  if (duplicate) return err(JsonFault::RepeatedName);
  return v;
}

auto base::parse_json(std::string_view text) -> std::optional<Json> {
  auto r = read_json(text, false);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

auto base::parse_json_unique_keys(std::string_view text) -> std::optional<Json> {
  auto r = read_json(text, true);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

namespace base {

namespace decode {
namespace {

std::string format_float(double d) {
  std::ostringstream os;
  os.precision(17);
  os << d;
  std::string s = os.str();
  if (s.find_first_of(".eE") == std::string::npos && std::isfinite(d)) s += ".0";
  return s;
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

template <class T>
Result<T, std::string> integer(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return err("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(name));
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return err("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name));
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return err("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name));
      }
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return err("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name));
      }
    }
    return static_cast<T>(i);
  }
  return err(invalid_type(v, name));
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float(v.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + to_line(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::uint64_t, std::string> u64(const Json& v) { return integer<std::uint64_t>(v, "u64"); }
Result<std::uint32_t, std::string> u32(const Json& v) { return integer<std::uint32_t>(v, "u32"); }
Result<std::uint8_t, std::string> u8(const Json& v) { return integer<std::uint8_t>(v, "u8"); }
Result<std::int32_t, std::string> i32(const Json& v) { return integer<std::int32_t>(v, "i32"); }
Result<std::int64_t, std::string> i64(const Json& v) { return integer<std::int64_t>(v, "i64"); }

Result<double, std::string> f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return err(invalid_type(v, "f64"));
}

Result<bool, std::string> boolean(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return err(invalid_type(v, "a boolean"));
}

Result<std::string, std::string> string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return err(invalid_type(v, "a string"));
}

Result<std::vector<std::uint8_t>, std::string> bytes(const Json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto b = u8(item);
    if (!b.ok()) return err(b.error());
    out.push_back(b.value());
  }
  return out;
}

Result<std::string, std::string> variant_name(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return v.begin().key();
  return err(invalid_type(v, "value of enum"));
}

std::string unknown_variant(std::string_view name, std::string_view expected) {
  return "unknown variant `" + std::string(name) + "`, expected " + std::string(expected);
}

Result<std::size_t, std::string> variant(const Json& v, std::initializer_list<std::string_view> names) {
  auto name = variant_name(v);
  if (!name.ok()) return err(std::move(name).error());
  std::size_t i = 0;
  for (auto n : names) {
    if (name.value() == n) return i;
    ++i;
  }
  return err(unknown_variant(name.value(), expected_list(names)));
}

Result<std::vector<Json>, std::string> record(const Json& v, std::string_view record_name,
                                              std::initializer_list<std::string_view> names) {
  std::vector<Json> out;
  out.reserve(names.size());
  if (v.is_array()) {
    if (v.size() != names.size()) {
      return err("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(record_name) +
                 " with " + std::to_string(names.size()) + " elements");
    }
    for (const auto& item : v) out.push_back(item);
    return out;
  }
  if (!v.is_object()) return err(invalid_type(v, "struct " + std::string(record_name)));
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool known = false;
    for (auto n : names) known |= it.key() == n;
    if (!known) {
      std::string expected;
      for (auto n : names) expected += (expected.empty() ? "`" : ", `") + std::string(n) + "`";
      return err("unknown field `" + it.key() + "`, expected one of " + expected);
    }
  }
  for (auto n : names) {
    auto it = v.find(n);
    if (it == v.end()) return err("missing field `" + std::string(n) + "`");
    out.push_back(*it);
  }
  return out;
}

}  // namespace decode

}  // namespace base

std::string base::missing_key_message(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command " +
         std::string(command) + " missing required key " + std::string(key);
}

std::string base::invalid_arg_message(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}
