/*
 * Turns parsed JSON into a ShareRecord in fixed steps: the object, its tag, the remaining members,
 * then the two numbers. The first step that fails supplies the error.
 */
#include "share/record.hpp"

namespace share {

base::Result<ShareRecord, std::string> read_share_record(const base::Json& v) {
  if (!v.is_object())
    return base::err("invalid type: " + base::decode::describe(v) + ", expected internally tagged enum ShareRecord");
  auto kind = v.find("kind");
  if (kind == v.end()) return base::err(std::string("missing field `kind`"));
  auto tag = base::decode::enumeration<ShareRecordKind>(*kind);
  if (!tag.ok()) return base::err(tag.error());
  // The tag is removed from a copy because `v` is const and the member list below does not name
  // `kind`.
  base::Json rest = v;
  rest.erase("kind");
  auto members = base::decode::record(rest, "ShareRecord", {"completedSessions", "focusedMinutes"});
  if (!members.ok()) return base::err(members.error());
  auto completed = base::decode::u32(members.value()[0]);
  if (!completed.ok()) return base::err(completed.error());
  auto minutes = base::decode::u32(members.value()[1]);
  if (!minutes.ok()) return base::err(minutes.error());
  return ShareRecord{completed.value(), minutes.value()};
}

}  // namespace share
