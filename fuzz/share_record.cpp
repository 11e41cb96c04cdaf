// The share command's `record` argument as the page sends it: the message
// text parsed as the bridge parses it, the argument gathered as the
// dispatcher gathers it, and the record read strictly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "share/record.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "share_record: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = base::read_json(std::string_view(reinterpret_cast<const char*>(data), size), false);
  if (!value) return 0;
  const base::Json& v = value.value();

  // As the whole arguments object, and as the record itself.
  (void)base::required_arg(v, "share_image", "record", share::read_share_record);
  auto record = share::read_share_record(v);
  if (!record) return 0;

  // What was read is what the record holds: written back, it reads the same.
  base::Json again = {{"kind", "today"},
                      {"completedSessions", record.value().completed_sessions},
                      {"focusedMinutes", record.value().focused_minutes}};
  auto reread = share::read_share_record(again);
  require(reread.ok() && reread.value() == record.value(), "a record does not read back");
  return 0;
}
