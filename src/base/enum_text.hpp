#pragma once
// Closed vocabularies: each enumeration that crosses the wire has one table
// beside its declaration that pairs every enumerator with its text. Writers
// and readers both go through the table, and since each row names its
// enumerator, reordering an enumeration cannot change what a text means.
//
//   enum class Side : std::uint8_t { Left, Right };
//   PELORINE_ENUM_TEXTS(Side, {Left, "left"}, {Right, "right"})
//
// The macro is used in the enumeration's own namespace; the table's row order
// is the order in which decoder messages list the texts.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

// An enumeration with a table; the table is found by argument-dependent
// lookup of `enum_texts` in the enumeration's namespace.
template <class E>
concept TextEnum = std::is_enum_v<E> && requires(E e) {
  enum_texts(e);
};

// Every enumerator from 0 to N-1 once, every text once and not empty.
template <class E, std::size_t N>
consteval bool well_formed(const std::array<EnumText<E>, N>& table) {
  std::array<bool, N> seen{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto index = static_cast<std::size_t>(table[i].value);
    if (index >= N || seen[index] || table[i].text.empty()) return false;
    seen[index] = true;
    for (std::size_t j = 0; j < i; ++j) {
      if (table[j].text == table[i].text) return false;
    }
  }
  return true;
}

template <TextEnum E>
constexpr const auto& texts_of() {
  return enum_texts(E{});
}

template <TextEnum E>
constexpr std::string_view to_string(E value) {
  for (const auto& row : texts_of<E>()) {
    if (row.value == value) return row.text;
  }
  return {};  // unreachable for a well-formed table
}

// Exact, case-sensitive match of one of the texts.
template <TextEnum E>
constexpr std::optional<E> parse_enum(std::string_view text) {
  for (const auto& row : texts_of<E>()) {
    if (row.text == text) return row.value;
  }
  return std::nullopt;
}

// "`a`, `b` or `c`", as decoder messages list the accepted texts.
template <class Range>
std::string expected_list(const Range& names) {
  std::string out;
  std::size_t i = 0;
  const std::size_t n = std::size(names);
  for (std::string_view name : names) {
    if (i > 0) out += (i + 1 == n) ? " or " : ", ";
    out.append("`").append(name).append("`");
    ++i;
  }
  return out;
}

template <TextEnum E>
std::string expected_texts() {
  const auto& table = texts_of<E>();
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(table)>>> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = table[i].text;
  return expected_list(names);
}

}  // namespace base

#define PELORINE_ENUM_TEXTS(E, ...)                                                                  \
  inline constexpr auto pelorine_enum_texts_##E = [] {                                               \
    using enum E;                                                                                    \
    return std::to_array<::base::EnumText<E>>({__VA_ARGS__});                                        \
  }();                                                                                               \
  static_assert(::base::well_formed(pelorine_enum_texts_##E), #E ": each enumerator and text once"); \
  constexpr const auto& enum_texts(E) { return pelorine_enum_texts_##E; }
