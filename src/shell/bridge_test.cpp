/*
 * Pins what the page and the native side must agree on: which addresses count as our own, the
 * three message shapes, the exact refusal texts, the reply text and the literals placed in the
 * page script. The functions are called directly with literal input, so no window or main loop is
 * needed. Refusal texts are compared whole, so rewording one in the parser means changing its row
 * here.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace {

using base::Json;
using namespace shell::bridge;

// The refused addresses include ones that begin with our origin but go on with a longer host, a
// user-info sign or a port, and the bare origin without its slash.
TEST(BridgeOrigin, OnlyOwnSchemeAndHost) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"pelorine://localhost/index.html", true},
      {"pelorine://localhost/", true},
      {"pelorine://localhost", false},
      {"pelorine://localhost.example.com/index.html", false},
      {"pelorine://localhost@example.com/", false},
      {"pelorine://localhost:8080/index.html", false},
      {"pelorine://evil/index.html", false},
      {"http://localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"about:blank", false},
      {"file:///index.html", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
  // Ties the two helpers together: an address we build for a page must pass our own check.
  EXPECT_TRUE(is_own_page(page_url("/index.html")));
}

TEST(BridgeMessages, AcceptsTheThreeOperations) {
  auto inv = parse_message(base::Json::parse(R"({"op":"invoke","name":"timer_start","args":{"minutes":25}})"));
  ASSERT_TRUE(inv.ok());
  // std::get throws when the message holds another alternative, so a wrong kind fails the test
  // here.
  auto& i = std::get<InvokeMessage>(inv.value());
  EXPECT_EQ(i.name, "timer_start");
  EXPECT_EQ(i.args, base::Json::parse(R"({"minutes":25})"));

  auto emit = parse_message(base::Json::parse(R"({"op":"emit_to","target":"overlay","event":"pelorine-field-state"})"));
  ASSERT_TRUE(emit.ok());
  auto& e = std::get<EmitToMessage>(emit.value());
  EXPECT_EQ(e.target, "overlay");
  EXPECT_EQ(e.event, "pelorine-field-state");
  // The message above carries no payload, which has to read as null and not as an error.
  EXPECT_TRUE(e.payload.is_null());

  auto close = parse_message(base::Json::parse(R"({"op":"close_window"})"));
  ASSERT_TRUE(close.ok());
  EXPECT_TRUE(std::holds_alternative<CloseWindowMessage>(close.value()));
}

TEST(BridgeMessages, RefusesMalformedMessagesWithAClearError) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"(null)", "invalid bridge message: expected an object"},
      {R"([1,2])", "invalid bridge message: expected an object"},
      {R"("invoke")", "invalid bridge message: expected an object"},
      {R"({})", "invalid bridge message: op must be a string"},
      {R"({"op":"invoke","args":{}})", "invalid bridge message: the command name must be a string"},
      {R"({"op":"invoke","name":5,"args":{}})", "invalid bridge message: the command name must be a string"},
      {R"({"op":"invoke","name":"","args":{}})", "invalid bridge message: the command name is empty"},
      {R"({"op":"invoke","name":"x"})", "invalid arguments for command x: expected an object"},
      {R"({"op":"invoke","name":"x","args":[1]})", "invalid arguments for command x: expected an object"},
      {R"({"op":"invoke","name":"x","args":null})", "invalid arguments for command x: expected an object"},
      {R"({"op":"emit_to","event":"e"})", "invalid bridge message: the target label must be a string"},
      {R"({"op":"emit_to","target":"overlay","event":""})", "invalid bridge message: the event name is empty"},
      {R"({"op":"eval","code":"1"})", R"(invalid bridge message: unknown operation "eval")"},
  };
  for (const auto& c : cases) {
    auto r = parse_message(base::Json::parse(c.json));
    // The assertion leaves the test on an accepted message, so error() is read only from a
    // refusal; a differing text below still lets the remaining rows run.
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(BridgeMessages, ReplyEnvelope) {
  EXPECT_EQ(base::to_line(reply(true, base::Json{{"a", 1}})), R"({"ok":true,"value":{"a":1}})");
  // The text is compared with ok first although error sorts before it, so the reply has to keep
  // its keys in insertion order.
  EXPECT_EQ(base::to_line(reply(false, base::Json{{"code", "x"}})), R"({"ok":false,"error":{"code":"x"}})");
}

TEST(BridgeScript, LabelAndVersionAreInsertedAsJsonLiterals) {
  // The label holds a quote and a real newline. In the raw string expected below, \" and \n are
  // two characters each, so both must arrive escaped, while the slash of the tag stays as it is.
  std::string s = bridge_script("a\"b</script>\n", "1.4.0");
  EXPECT_NE(s.find(R"(const LABEL = "a\"b</script>\n";)"), std::string::npos);
  EXPECT_NE(s.find(R"(const VERSION = "1.4.0";)"), std::string::npos);
  // No percent sign may remain, which shows that the handler placeholder was replaced too. It also
  // means that the page script cannot use the character anywhere else, not even as an operator.
  EXPECT_EQ(s.find('%'), std::string::npos);
}

}  // namespace
