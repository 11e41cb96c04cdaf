#pragma once
// What the share card shows: today's statistics.
#include <cstdint>
#include <string>

#include "base/enum_text.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace share {

// The record's `kind` tag.
enum class ShareRecordKind : std::uint8_t { Today };
PELORINE_ENUM_TEXTS(ShareRecordKind, {Today, "today"})

struct ShareRecord {
  std::uint32_t completed_sessions = 0;
  std::uint32_t focused_minutes = 0;
  bool operator==(const ShareRecord&) const = default;
};

// Reads {"kind":"today","completedSessions":N,"focusedMinutes":N}; any other
// tag, member or value is refused.
base::Result<ShareRecord, std::string> read_share_record(const base::Json& v);

}  // namespace share
