#pragma once
// The user's settings: twelve keys, each accepting only its own values. The
// store keeps no defaults; the page supplies them for keys never set.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace store {

enum class SettingKey : std::uint8_t {
  Strength,
  ShowTime,
  OnboardingDone,
  CompanionCharacter,
  AmbientSound,
  AmbientSoundVolume,
  FocusMinutes,
  BreakMinutes,
  FocusMode,
  EndChime,
  EndChimeVolume,
  EndChimeInvite,
};

inline constexpr std::array<std::string_view, 12> kSettingKeyNames = {
    "strength",    "show_time",     "onboarding_done", "companion_character", "ambient_sound",
    "ambient_sound_volume", "focus_minutes", "break_minutes", "focus_mode", "end_chime",
    "end_chime_volume", "end_chime_invite",
};

constexpr std::string_view setting_name(SettingKey key) { return kSettingKeyNames[static_cast<std::size_t>(key)]; }

// Exact, case-sensitive match of one of the twelve names.
std::optional<SettingKey> parse_setting_key(std::string_view name);

// Whether `key` may hold `value` (exact texts; volumes 0..1 as a 32-bit float;
// minutes as plain ASCII digits within the key's range).
bool accepts(SettingKey key, std::string_view value);

}  // namespace store
