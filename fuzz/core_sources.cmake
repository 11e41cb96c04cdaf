# The part of the core library that the fuzz targets link: the readers and
# what they pull in, nothing more (every unit here is compiled on each fresh
# fuzz build). A target that needs more fails to link; add it here.
set(PELORINE_FUZZ_CORE_SOURCES
  src/base/fatal.cpp
  src/base/http/client.cpp
  src/base/json.cpp
  src/base/semver.cpp
  src/base/timer/clock.cpp
  src/base/url.cpp
  src/base/utf8.cpp
  src/events/event.cpp
  src/events/read.cpp
  src/measurement/civil.cpp
  src/measurement/consent.cpp
  src/measurement/daily.cpp
  src/measurement/http_transport.cpp
  src/measurement/json_io.cpp
  src/presence/adapters/http.cpp
  src/presence/credential/credential.cpp
  src/presence/driver/origin.cpp
  src/presence/operation.cpp
  src/presence/protocol.cpp
  src/presence/session/clock.cpp
  src/presence/session/session.cpp
  src/presence/summary/summary.cpp
  src/presence/token/token.cpp
  src/presence/transfer/transfer.cpp
  src/share/record.cpp
  src/shell/bridge.cpp
  src/updates/archive.cpp
  src/updates/minisign.cpp
  src/updates/release.cpp
)
