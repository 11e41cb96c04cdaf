#include "base/json.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

std::string base::to_line(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string_view base::describe(JsonFault fault) {
  switch (fault) {
    case JsonFault::Syntax:
      return "not valid JSON";
    case JsonFault::TooDeep:
      return "nested deeper than 128 levels";
    case JsonFault::RepeatedName:
      return "an object repeats a member name";
    case JsonFault::TooManyMembers:
      return "an object has more than 256 members";
  }
  return "not valid JSON";
}

namespace base {
namespace {

// Builds a value from the parser's events, refusing as it goes. A member is
// put at the end of its object directly: the object's own insert compares
// the name with every earlier one, so an object would cost the square of its
// size to build. The names of each open object are hashed instead, which
// finds a repeated one as well.
class Builder {
 public:
  explicit Builder(bool unique_names) : unique_names_(unique_names) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return add(Json(v)); }
  bool string(Json::string_t& v) { return add(Json(std::move(v))); }
  // Binary values come only from binary formats, never from JSON text.
  bool binary(Json::binary_t& /*v*/) { return fail(JsonFault::Syntax); }
  bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
  bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    Open& object = open_.back();
    // Counted as written, a repeated name included, so no object holds more
    // and no more names are hashed.
    if (++object.members > kMaxJsonMembers) return fail(JsonFault::TooManyMembers);
    auto& members = static_cast<Members&>(*object.value->get_ptr<Json::object_t*>());
    const auto [at, fresh] = object.names.try_emplace(name, members.size());
    if (!fresh) {
      // Refused with unique names (once the rest is known to be valid);
      // otherwise the later value replaces the earlier one in its place, as
      // the library's own parse does.
      if (unique_names_) repeated_ = true;
      slot_ = &members[at->second].second;
      return true;
    }
    members.emplace_back(std::move(name), nullptr);
    slot_ = &members.back().second;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return fail(JsonFault::Syntax);
  }

  Result<Json, JsonFault> finish(bool parsed) && {
    if (fault_) return err(*fault_);
    if (!parsed) return err(JsonFault::Syntax);
    if (repeated_) return err(JsonFault::RepeatedName);
    return std::move(root_);
  }

 private:
  // An object's members as the vector they are kept in.
  using Members = Json::object_t::Container;
  // A container being parsed. Its node stays where it is until it is
  // closed: only the innermost open container grows.
  struct Open {
    Json* value;
    std::size_t members = 0;
    std::unordered_map<std::string, std::size_t> names;  // objects: name to position
  };

  bool fail(JsonFault fault) {
    if (!fault_) fault_ = fault;
    return false;
  }
  // Puts the value where the parse is: the root, the end of the innermost
  // array, or the member whose name came last.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& container = *open_.back().value;
    if (container.is_array()) {
      auto& elements = *container.get_ptr<Json::array_t*>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool add(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    // The containers around this one. The parser keeps its own nesting on
    // the heap; the limit keeps recursive copies and comparisons of the
    // value off deep stacks.
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return fail(JsonFault::TooDeep);
    open_.push_back(Open{place(std::move(container)), 0, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  const bool unique_names_;
  Json root_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;
  std::optional<JsonFault> fault_;
  bool repeated_ = false;
};

}  // namespace
}  // namespace base

auto base::read_json(std::string_view text, bool unique_names) -> Result<Json, JsonFault> {
  static_assert(kMaxJsonMembers == 256, "describe() names the bound");
  Builder builder(unique_names);
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  return std::move(builder).finish(parsed);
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
