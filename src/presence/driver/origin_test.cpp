/*
 * Checks the origin setting, the address check and the origin check with tables of literal inputs
 * and expected results. The cases call configured_origin_from rather than configured_origin, so
 * the process environment plays no part. Address cases go through reply(), which builds the join
 * response to be judged. Loops attach the case's name or input to a failure, so one bad row can be
 * found without stopping the others.
 */
#include "presence/driver/origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace presence::driver {
namespace {

// Sets just the two fields that assignment_url_allowed reads. The default id holds a lower-case
// letter, an underscore, a digit, a hyphen and a capital, one of each kind an id may contain.
session::JoinResponse reply(std::string url, std::string pool_id = "pool_1-A") {
  session::JoinResponse r;
  r.websocket_url = std::move(url);
  r.pool_id = std::move(pool_id);
  return r;
}

TEST(ConfiguredOrigin, ReadsTheVariable) {
  const std::string builtin = "https://builtin.example";
  struct Case {
    const char* name;
    const char* value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"unset", nullptr, builtin},
      {"empty", "", builtin},
      {"only spaces", "  \t\n ", builtin},
      {"only Unicode spaces", "\u3000\u00a0", builtin},
      {"not UTF-8", "https://h\xff", builtin},
      {"off", "off", std::nullopt},
      {"OFF with spaces", " OFF ", std::nullopt},
      {"oFf with an ideographic space", "\u3000oFf\n", std::nullopt},
      {"offline is an origin", "offline", "offline"},
      {"kept untrimmed", "  https://h.example", "  https://h.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(configured_origin_from(c.value, builtin), c.expected);
  }
}

TEST(AssignmentUrl, HttpsOriginAcceptsOnlyTheDerivedUrl) {
  const std::string origin = "https://presence.example";
  EXPECT_TRUE(assignment_url_allowed(origin, reply("wss://presence.example/v1/pools/pool_1-A/connect")));
  // The default port written out, or the host in capitals, serialise the same.
  EXPECT_TRUE(assignment_url_allowed(origin, reply("wss://presence.example:443/v1/pools/pool_1-A/connect")));
  EXPECT_TRUE(assignment_url_allowed(origin, reply("wss://Presence.EXAMPLE/v1/pools/pool_1-A/connect")));
  // The origin is parsed as the Standard does: surrounding spaces dropped.
  EXPECT_TRUE(
      assignment_url_allowed(" https://presence.example ", reply("wss://presence.example/v1/pools/pool_1-A/connect")));
  // With or without the final slash the origin parses to the path "/", which the check demands.
  EXPECT_TRUE(
      assignment_url_allowed("https://presence.example/", reply("wss://presence.example/v1/pools/pool_1-A/connect")));

  // The rows stop at different steps. The empty string has no "://", and the upper-case scheme
  // fails the exact scheme test. Port 444, the plain ws scheme and the host with a final dot pass
  // every text check and are refused only by the comparison with the derived URL.
  const char* refused[] = {
      "wss://presence.example:444/v1/pools/pool_1-A/connect",
      "wss://presence.example/v1/pools/pool_1-A/connect?q",
      "wss://presence.example/v1/pools/pool_1-A/connect#f",
      "wss://presence.example/v1/pools/pool_1-A/connect/",
      "WSS://presence.example/v1/pools/pool_1-A/connect",
      "ws://presence.example/v1/pools/pool_1-A/connect",
      "https://presence.example/v1/pools/pool_1-A/connect",
      "wss:///presence.example/v1/pools/pool_1-A/connect",
      "wss://other.example/v1/pools/pool_1-A/connect",
      "wss://presence.example/v1/pools/pool_1-A/connect%20",
      "wss://u@presence.example/v1/pools/pool_1-A/connect",
      "wss://presence.example\\v1/pools/pool_1-A/connect",
      "wss://presence.example/v1/pools/x/../pool_1-A/connect",
      "wss://presence.example/v1/./pools/pool_1-A/connect",
      "wss://presence.example/v1/pools/pool_1-A/connect ",
      "wss://presence.example/v1/pools/pool_1-A/connect\u00a0",
      "wss://presence.example/v1/pools/pool_1-A/connect\u0085",
      "wss://presence.example/v1/pools/pool_1-A/\tconnect",
      "wss://presence.example./v1/pools/pool_1-A/connect",
      "",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    // The origin and the default pool id are both acceptable here, so a refusal can come only from
    // the address.
    EXPECT_FALSE(assignment_url_allowed(origin, reply(url)));
  }
}

TEST(AssignmentUrl, PoolIdMustBeOnePlainSegment) {
  const std::string origin = "https://h.example";
  // Each address is built from the same id it is judged with. For "a.b" and "a/b" it therefore
  // agrees with the path that would be derived, and only the character test on the id refuses it.
  // "a b" already fails on the space in the address.
  for (const char* id : {"", "a.b", "a/b", "a b", "ä"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(assignment_url_allowed(origin, reply(std::string("wss://h.example/v1/pools/") + id + "/connect", id)));
  }
}

TEST(AssignmentUrl, OriginRules) {
  struct Case {
    const char* origin;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://h.example:8443", "wss://h.example:8443/v1/pools/p/connect", true},
      {"https://h.example/base", "wss://h.example/base/v1/pools/p/connect", false},
      {"https://h.example/base", "wss://h.example/v1/pools/p/connect", false},
      {"https://h.example?x", "wss://h.example/v1/pools/p/connect", false},
      {"https://user@h.example", "wss://h.example/v1/pools/p/connect", false},
      {"https://:pw@h.example", "wss://h.example/v1/pools/p/connect", false},
      {"ftp://h.example", "wss://h.example/v1/pools/p/connect", false},
      {"not a url", "wss://h.example/v1/pools/p/connect", false},
      // Plain http only to this machine.
      {"http://h.example", "ws://h.example/v1/pools/p/connect", false},
      {"http://localhost:8080", "ws://localhost:8080/v1/pools/p/connect", true},
      {"http://LOCALHOST:8080", "ws://localhost:8080/v1/pools/p/connect", true},
      {"http://127.0.0.2:9", "ws://127.0.0.2:9/v1/pools/p/connect", true},
      {"http://[::1]:9", "ws://[::1]:9/v1/pools/p/connect", true},
      {"http://[::2]:9", "ws://[::2]:9/v1/pools/p/connect", false},
      {"http://128.0.0.1", "ws://128.0.0.1/v1/pools/p/connect", false},
      {"http://localhost.example", "ws://localhost.example/v1/pools/p/connect", false},
      {"http://127.0.0.1", "wss://127.0.0.1/v1/pools/p/connect", false},
      // Host forms whose standard serialisation differs are not reproduced: refused.
      {"http://127.1", "ws://127.1/v1/pools/p/connect", false},
      {"http://0x7f.0.0.1", "ws://0x7f.0.0.1/v1/pools/p/connect", false},
      {"http://127.0.0.010", "ws://127.0.0.010/v1/pools/p/connect", false},
      {"http://127.0.0.1", "ws://127.1/v1/pools/p/connect", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + c.url);
    EXPECT_EQ(assignment_url_allowed(c.origin, reply(c.url, "p")), c.allowed);
  }
}

}  // namespace
}  // namespace presence::driver

namespace presence::driver {
namespace {

TEST(OriginUsable, SecretsGoOnlyToHttpsOrThisMachine) {
  struct Case {
    const char* origin;
    bool usable;
  };
  // A path is acceptable here although assignment_url_allowed refuses an origin that has one, so
  // passing this check does not mean an address can be derived. A wss origin is refused too: the
  // scheme has to be https or http, and the socket scheme is derived later.
  const Case cases[] = {
      {"https://presence.example", true},
      {"https://presence.example:8443/any/path", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1:9", true},
      {"http://127.200.0.1", true},
      {"http://[::1]:9", true},
      {"http://presence.example", false},
      {"http://10.0.0.1", false},
      {"https://user:pw@presence.example", false},
      {"https://user@presence.example", false},
      {"wss://presence.example", false},
      {"ftp://presence.example", false},
      {"presence.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_usable(c.origin), c.usable) << c.origin;
  }
}

}  // namespace
}  // namespace presence::driver
