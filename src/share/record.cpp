#include "share/record.hpp"

namespace share {

shell::Result<ShareRecord, std::string> read_share_record(const shell::Json& v) {
  if (!v.is_object())
    return shell::err("invalid type: " + shell::decode::describe(v) + ", expected internally tagged enum ShareRecord");
  auto kind = v.find("kind");
  if (kind == v.end()) return shell::err(std::string("missing field `kind`"));
  auto tag = shell::decode::enumeration<ShareRecordKind>(*kind);
  if (!tag.ok()) return shell::err(tag.error());
  shell::Json rest = v;
  rest.erase("kind");
  auto members = shell::decode::record(rest, "ShareRecord", {"completedSessions", "focusedMinutes"});
  if (!members.ok()) return shell::err(members.error());
  auto completed = shell::decode::u32(members.value()[0]);
  if (!completed.ok()) return shell::err(completed.error());
  auto minutes = shell::decode::u32(members.value()[1]);
  if (!minutes.ok()) return shell::err(minutes.error());
  return ShareRecord{completed.value(), minutes.value()};
}

}  // namespace share
