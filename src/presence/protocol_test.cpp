/*
 * Pins both directions of the wire format. Reading tests pass raw JSON text through parsing and
 * read_server_message and compare whole messages, first for accepted forms and then for texts that
 * must give nothing. Writing tests compare exact text, so member order, spacing and escapes count
 * as well as values. The last test calls the two enumeration readers directly on JSON values.
 */
#include "presence/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace presence::protocol {
namespace {

using SM = ServerMessage;

// Unparsable text and a refused message both come back empty, so a text meant to test a refusal
// has to be well-formed JSON, or it would pass without reaching the reader.
std::optional<ServerMessage> read(const std::string& text) {
  auto v = base::parse_json(text);
  if (!v) return std::nullopt;
  return read_server_message(*v);
}

TEST(ServerMessageRead, ReadsEachVariant) {
  EXPECT_EQ(read(R"({"type":"presence_snapshot","revision":0,"members":[]})"),
            (ServerMessage{SM::PresenceSnapshot{0, {}}}));
  // The second member has an empty id, which is accepted like another string.
  EXPECT_EQ(read(R"({"type":"presence_snapshot","revision":4,"members":[{"ephemeral_id":"a","state":"rest"},
                   {"ephemeral_id":"","state":"focus"}]})"),
            (ServerMessage{SM::PresenceSnapshot{4, {{"a", PresenceState::Rest}, {"", PresenceState::Focus}}}}));
  EXPECT_EQ(read(R"({"type":"presence_changed","revision":5,"changes":[]})"),
            (ServerMessage{SM::PresenceChanged{5, {}}}));
  // Both changes for "a" stay separate and in order; reading does not merge them.
  EXPECT_EQ(read(R"({"type":"presence_changed","revision":6,"changes":[
                   {"event":"joined","ephemeral_id":"a","state":"focus"},
                   {"event":"state","ephemeral_id":"a","state":"rest"},
                   {"event":"left","ephemeral_id":"b"}]})"),
            (ServerMessage{SM::PresenceChanged{6,
                                               {PresenceChange{PresenceChange::Joined{"a", PresenceState::Focus}},
                                                PresenceChange{PresenceChange::State{"a", PresenceState::Rest}},
                                                PresenceChange{PresenceChange::Left{"b"}}}}}));
  EXPECT_EQ(read(R"({"type":"emote","ephemeral_id":"x","kind":"zz"})"), (ServerMessage{SM::Emote{"x", EmoteKind::Zz}}));
  EXPECT_EQ(read(R"({"type":"error","code":"seq_rejected","retryable":true,"message":"hm"})"),
            (ServerMessage{SM::Error{PresenceErrorCode::SeqRejected, true, "hm"}}));
}

TEST(ServerMessageRead, PositionRepeatsAndUnknownMembers) {
  const auto plain = read(R"({"type":"presence_changed","revision":2,"changes":[
                              {"event":"joined","ephemeral_id":"a","state":"focus"}]})");
  // Without this, two refused texts would compare equal and the check below would pass on nothing.
  ASSERT_TRUE(plain);
  // `type` last, undeclared members at every level.
  EXPECT_EQ(read(R"({"revision":2,"x":[1,{"y":null}],"changes":[
                   {"z":true,"state":"focus","ephemeral_id":"a","event":"joined"}],"type":"presence_changed"})"),
            plain);
  EXPECT_EQ(read(R"({"type":"presence_snapshot","revision":1,"members":[{"ephemeral_id":"a","state":"rest","w":1}],
                   "extra":"x"})"),
            (ServerMessage{SM::PresenceSnapshot{1, {{"a", PresenceState::Rest}}}}));
  // A repeated name keeps its last value.
  EXPECT_EQ(read(R"({"type":"presence_snapshot","revision":1,"revision":9,"members":[]})"),
            (ServerMessage{SM::PresenceSnapshot{9, {}}}));
}

TEST(ServerMessageRead, ErrorMessageMember) {
  // Absent and null give the same message; the empty string below must stay distinct from both.
  const auto none = ServerMessage{SM::Error{PresenceErrorCode::PoolFull, false, std::nullopt}};
  EXPECT_EQ(read(R"({"type":"error","code":"pool_full","retryable":false})"), none);
  EXPECT_EQ(read(R"({"type":"error","code":"pool_full","retryable":false,"message":null})"), none);
  EXPECT_EQ(read(R"({"type":"error","code":"pool_full","retryable":false,"message":""})"),
            (ServerMessage{SM::Error{PresenceErrorCode::PoolFull, false, ""}}));
}

TEST(ServerMessageRead, RevisionTakesOnlyUnsignedIntegerTokens) {
  // 2^64 - 1, the largest value a u64 holds. The first refused text below is one more, which the
  // parser turns into floating point and read_u64 then rejects.
  EXPECT_EQ(read(R"({"type":"presence_snapshot","revision":18446744073709551615,"members":[]})"),
            (ServerMessage{SM::PresenceSnapshot{18446744073709551615ull, {}}}));
  // "-0" equals zero but carries a sign, and 1.0 and 1e3 are whole numbers but not integer tokens,
  // so the form decides and not the value.
  for (const char* revision : {"18446744073709551616", "-1", "-0", "1.0", "1e3", "\"5\"", "true", "null"}) {
    SCOPED_TRACE(revision);
    EXPECT_FALSE(read(std::string(R"({"type":"presence_snapshot","members":[],"revision":)") + revision + "}"));
  }
}

TEST(ServerMessageRead, RefusesWholeMessages) {
  // Each text is valid JSON and breaks a rule of the reader: a wrong or missing tag, a missing
  // member, a wrong type or an unknown spelling, even one that differs only in case or by a space.
  // The good "joined" ahead of "moved" must not survive, since a partial list is never returned.
  const char* bad[] = {
      // tag
      R"({"revision":1,"members":[]})",
      R"({"type":5,"revision":1,"members":[]})",
      R"({"type":"Presence_snapshot","revision":1,"members":[]})",
      R"(["presence_snapshot",1,[]])",
      // missing members
      R"({"type":"presence_snapshot","revision":1})",
      R"({"type":"presence_changed","changes":[]})",
      R"({"type":"emote","kind":"zz"})",
      R"({"type":"error","code":"pool_full"})",
      // error
      R"({"type":"error","code":"no_such_code","retryable":true})",
      R"({"type":"error","code":"pool_full","retryable":"true"})",
      R"({"type":"error","code":"pool_full","retryable":1})",
      R"({"type":"error","code":"pool_full","retryable":true,"message":5})",
      // enumerations: exact spelling only, no other forms
      R"({"type":"presence_snapshot","revision":1,"members":[{"ephemeral_id":"a","state":"Focus"}]})",
      R"({"type":"presence_snapshot","revision":1,"members":[{"ephemeral_id":"a","state":" focus"}]})",
      R"({"type":"presence_snapshot","revision":1,"members":[{"ephemeral_id":"a","state":{"focus":null}}]})",
      R"({"type":"presence_snapshot","revision":1,"members":[{"ephemeral_id":"a","state":0}]})",
      R"({"type":"presence_snapshot","revision":1,"members":[["a","focus"]]})",
      R"({"type":"presence_snapshot","revision":1,"members":[{"ephemeral_id":7,"state":"focus"}]})",
      R"({"type":"emote","ephemeral_id":"x","kind":"ZZ"})",
      // one bad change spoils all
      R"({"type":"presence_changed","revision":2,"changes":[{"event":"joined","ephemeral_id":"a","state":"focus"},
          {"event":"moved","ephemeral_id":"a"}]})",
      R"({"type":"presence_changed","revision":2,"changes":[{"event":0,"ephemeral_id":"a","state":"focus"}]})",
      R"({"type":"presence_changed","revision":2,"changes":[{"event":"joined","ephemeral_id":"a"}]})",
      R"({"type":"presence_changed","revision":2,"changes":[["left","a"]]})",
      R"({"type":"presence_changed","revision":2,"changes":{}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read(text));
  }
}

TEST(ClientMessageWrite, GoldenTexts) {
  // Raw strings hold the full expected text, so a swapped member or an added space fails.
  EXPECT_EQ(write_client_message({ClientMessage::TransferReady{"t-1", 4}}),
            R"({"type":"transfer_ready","transfer_id":"t-1","client_seq":4})");
  EXPECT_EQ(write_client_message({ClientMessage::StateChanged{3, PresenceState::Rest}}),
            R"({"type":"state_changed","client_seq":3,"state":"rest"})");
  // All 20 digits of the largest u64 come out, filling append_u64's buffer exactly.
  EXPECT_EQ(write_client_message({ClientMessage::Resync{18446744073709551615ull}}),
            R"({"type":"resync","revision":18446744073709551615})");
  EXPECT_EQ(write_client_message({ClientMessage::Leave{0}}), R"({"type":"leave","client_seq":0})");
  EXPECT_EQ(write_client_message({ClientMessage::Emote{EmoteKind::Kira}}), R"({"type":"emote","kind":"kira"})");
}

TEST(ClientMessageWrite, EscapesTransferIdAndReadsBack) {
  const std::string id = std::string("a\"b\\c\n\x01\x1f") + "é";
  const auto text = write_client_message({ClientMessage::TransferReady{id, 1}});
  EXPECT_EQ(text,
            "{\"type\":\"transfer_ready\",\"transfer_id\":\"a\\\"b\\\\c\\n\\u0001\\u001f\xc3\xa9\",\"client_seq\":1}");
  auto parsed = base::parse_json(text);
  ASSERT_TRUE(parsed);
  // Parsing undoes the escapes, so the id must match the original byte for byte.
  EXPECT_EQ((*parsed)["transfer_id"], id);
}

TEST(EnumerationRead, CommandArguments) {
  EXPECT_EQ(read_presence_state(base::Json("rest")), PresenceState::Rest);
  EXPECT_EQ(read_emote_kind(base::Json("fuu")), EmoteKind::Fuu);
  // The trailing space is not trimmed, and the object is refused although its key is a wire name.
  // None of these values is an emote kind either, so both readers must refuse each.
  for (const auto& v : {base::Json("Rest"), base::Json("rest "), base::Json(1), base::Json(nullptr),
                        base::Json::parse(R"({"rest":null})")}) {
    SCOPED_TRACE(v.dump());
    EXPECT_FALSE(read_presence_state(v));
    EXPECT_FALSE(read_emote_kind(v));
  }
}

}  // namespace
}  // namespace presence::protocol
