/*
 * Checks the reading of transfer frames and recovery replies, and the writing of the recovery
 * request. Most inputs are derived from two well-formed texts, kOffer and ticket_with(), by
 * changing one thing, so that a refusal can be put down to that change. Accepted variants are
 * compared with the value expected from the unchanged text. Frames go in as text through
 * parse_frame, while replies are parsed first and then handed to read_recover_response.
 */
#include "presence/transfer/transfer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace presence::transfer {
namespace {

// Other tests cut and replace exact pieces of this text, so a change in spelling or spacing here
// has to be repeated in them.
const std::string kOffer =
    R"({"type":"transfer_offer","transfer_id":"t1","source_generation":4,"destination_pool_id":"p2",)"
    R"("ready_expires_at_ms":1700000000000,"recovery_grant":"g-secret"})";

// Both arguments are pasted in as raw JSON: "7" gives a number, "null" gives a null, and a string
// must bring its own quotes. An empty generation leaves the member out altogether.
std::string ticket_with(const std::string& generation, const std::string& auth = R"("presence_token")") {
  return R"({"type":"transfer_ticket","transfer_id":"t1","protocol_version":2,"pool_id":"p2",)"
         R"("ephemeral_id":"e9",)" +
         (generation.empty() ? std::string() : R"("generation":)" + generation + ",") +
         R"("assignment_ticket":"tk","ticket_expires_at_ms":5,"websocket_url":"wss://h/v1/pools/p2/connect",)"
         R"("connection_auth":)" +
         auth + "}";
}

// The value that ticket_with("7") must read as; the two have to be kept in step. It serves the
// frame and the recovery outcome alike.
TransferAssignment expected_assignment() {
  TransferAssignment a;
  a.transfer_id = "t1";
  a.protocol_version = 2;
  a.pool_id = "p2";
  a.ephemeral_id = "e9";
  a.generation = 7;
  a.assignment_ticket = SecretText(std::string_view("tk"));
  a.ticket_expires_at_ms = 5;
  a.websocket_url = "wss://h/v1/pools/p2/connect";
  a.connection_auth = ConnectionAuth::PresenceToken;
  return a;
}

TEST(TransferFrames, ReadsEachKindInObjectAndArrayForm) {
  auto offer = parse_frame(kOffer);
  ASSERT_TRUE(offer);
  EXPECT_EQ(
      offer->value,
      (TransferFrame{TransferOffer{"t1", 4, "p2", 1700000000000, SecretText(std::string_view("g-secret"))}}.value));

  auto ticket = parse_frame(ticket_with("7"));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(std::get<TransferAssignment>(ticket->value), expected_assignment());

  auto cancelled = parse_frame(R"({"source_generation":3,"transfer_id":"t1","type":"transfer_cancelled"})");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(std::get<TransferCancelled>(cancelled->value), (TransferCancelled{"t1", 3}));

  // Tag first, then the members in declaration order.
  auto array = parse_frame(R"(["transfer_offer","t1",4,"p2",1700000000000,"g-secret"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *offer);
  // One member short, and in the next check one too many: the array form needs an exact count,
  // unlike the object form, which ignores extras.
  EXPECT_FALSE(parse_frame(R"(["transfer_offer","t1",4,"p2",1700000000000])"));
  EXPECT_FALSE(parse_frame(R"(["transfer_offer","t1",4,"p2",1700000000000,"g",9])"));
}

TEST(TransferFrames, SizeIsCheckedBeforeParsing) {
  std::string frame = R"({"type":"transfer_cancelled","transfer_id":"t1","source_generation":3})";
  // Pads with spaces, which JSON allows after a value. The text stays well formed at any length,
  // so only the size can decide: 4096 bytes pass and one more space fails.
  std::string exact = frame + std::string(kMaxFrameBytes - frame.size(), ' ');
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_TRUE(parse_frame(exact));
  EXPECT_FALSE(parse_frame(exact + " "));
}

// With the type last, a reader that needed to know the kind before seeing the members would fail
// here.
TEST(TransferFrames, OfferMembersInAnyOrderWithTypeLast) {
  auto frame =
      parse_frame(R"({"recovery_grant":"g-secret","ready_expires_at_ms":1700000000000,"destination_pool_id":"p2",)"
                  R"("source_generation":4,"transfer_id":"t1","type":"transfer_offer"})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, *parse_frame(kOffer));
}

TEST(TransferFrames, RejectsWhatBreaksTheRules) {
  // Changes the first match only. If the piece is not found, std::string::replace throws for the
  // npos position, so a case cannot pass quietly with its text unedited.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Removed members take one comma with them, so the text stays valid JSON and fails for the
  // missing member and not for its syntax. The version 65536 fits a u64 and fails only the u16
  // range. The nested case is 400 bytes long, well under the size limit, so its refusal does not
  // come from the length.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no recovery_grant", replace(kOffer, R"(,"recovery_grant":"g-secret")", "")},
      {"generation missing", ticket_with("")},
      {"generation null", ticket_with("null")},
      {"connection_auth in capitals", ticket_with("7", R"("PRESENCE_TOKEN")")},
      {"connection_auth unknown", ticket_with("7", R"("cookie")")},
      {"source_generation negative", replace(kOffer, R"("source_generation":4)", R"("source_generation":-1)")},
      {"source_generation fractional", replace(kOffer, R"("source_generation":4)", R"("source_generation":1.5)")},
      {"source_generation a string", replace(kOffer, R"("source_generation":4)", R"("source_generation":"1")")},
      {"protocol_version beyond u16",
       replace(ticket_with("7"), R"("protocol_version":2)", R"("protocol_version":65536)")},
      {"a repeated member", replace(kOffer, R"("transfer_id":"t1")", R"("transfer_id":"t1","transfer_id":"t2")")},
      {"no type", replace(kOffer, R"("type":"transfer_offer",)", "")},
      {"type not a string", replace(kOffer, R"("type":"transfer_offer")", R"("type":1)")},
      {"another message family", R"({"type":"presence_snapshot","revision":1,"members":[]})"},
      {"two JSON values", kOffer + " {}"},
      {"not JSON", "transfer_offer"},
      {"nested too deep", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_frame(c.text)) << c.name;
}

TEST(TransferFrames, AnExtraMemberIsIgnored) {
  std::string text = kOffer;
  // Position 1 is just after the opening brace, and the inserted text ends with a comma, so the
  // object stays valid.
  text.insert(1, R"("hint":{"x":[1,2]},)");
  auto frame = parse_frame(text);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, *parse_frame(kOffer));
}

TEST(RecoverMessages, RequestBodyIsSortedWithTheActionSpelling) {
  // The operation id says resume while the action is Leave: the body must take its action from the
  // field and pass the id through unchanged.
  RecoverRequest leave{"t1", "5-2-resume", RecoverAction::Leave};
  EXPECT_EQ(base::to_line(leave.body()), R"({"action":"leave","operation_id":"5-2-resume","transfer_id":"t1"})");
  RecoverRequest resume{"t1", "op", RecoverAction::Resume};
  EXPECT_EQ(resume.body()["action"], "resume");
}

TEST(RecoverMessages, ReadsEveryOutcome) {
  // Dereferences the parse result unchecked, so the texts given here must be valid JSON. The
  // parsed value is gone when the lambda returns, so the response has to own its strings.
  auto read = [](std::string_view text) { return read_recover_response(*base::parse_json(text)); };
  auto retained = read(R"({"outcome":"source_retained","transfer_id":"t1","source_generation":4})");
  ASSERT_TRUE(retained);
  EXPECT_EQ(std::get<RecoverResponse::SourceRetained>(retained->value), (RecoverResponse::SourceRetained{"t1", 4}));

  // A wait of zero is a valid value and must not be taken for a missing one. The outcome also
  // comes last here.
  auto pending = read(R"({"retry_after_ms":0,"transfer_id":"t1","outcome":"pending"})");
  ASSERT_TRUE(pending);
  EXPECT_EQ(std::get<RecoverResponse::Pending>(pending->value), (RecoverResponse::Pending{"t1", 0}));

  // The assignment's nine members sit at the top level beside the outcome.
  std::string assignment = ticket_with("7");
  // 24 is the length of the replaced piece: 6 for the quoted name, 1 for the colon and 17 for the
  // quoted value. The nine members after it stay as they were, which shows that both messages
  // share one layout.
  assignment.replace(assignment.find(R"("type":"transfer_ticket")"), 24, R"("outcome":"assignment")");
  auto assigned = read(assignment);
  ASSERT_TRUE(assigned);
  EXPECT_EQ(std::get<TransferAssignment>(assigned->value), expected_assignment());

  // Replies can use the array form as well, with the outcome first.
  auto ended = read(R"(["ended","t1"])");
  ASSERT_TRUE(ended);
  EXPECT_EQ(std::get<RecoverResponse::Ended>(ended->value), (RecoverResponse::Ended{"t1"}));

  // A known outcome lacking a member, an unknown outcome and no outcome at all each give nothing.
  EXPECT_FALSE(read(R"({"outcome":"pending","transfer_id":"t1"})"));
  EXPECT_FALSE(read(R"({"outcome":"later","transfer_id":"t1"})"));
  EXPECT_FALSE(read(R"({"transfer_id":"t1"})"));
}

// The difference lies in the parser, not in the member readers: parse_json keeps "last" and drops
// "first", while parse_frame uses the parser that refuses repeated keys. The frame below has all
// the members it needs, so the repeat alone makes it fail.
TEST(RecoverMessages, ARepeatedMemberKeepsItsLastValueInAReplyButFailsAFrame) {
  auto body = base::parse_json(R"({"outcome":"ended","transfer_id":"first","transfer_id":"last"})");
  ASSERT_TRUE(body);
  auto reply = read_recover_response(*body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<RecoverResponse::Ended>(reply->value).transfer_id, "last");
  EXPECT_FALSE(
      parse_frame(R"({"type":"transfer_cancelled","transfer_id":"a","transfer_id":"b","source_generation":1})"));
}

}  // namespace
}  // namespace presence::transfer
