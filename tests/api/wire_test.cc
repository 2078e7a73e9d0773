// Wire behaviour of the generated message code: oneof members that hold
// their zero value, messages that share a layout, presence of sub-messages,
// undeclared enum numbers, and the protobuf compiler's own encoding of the
// schema.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/schema.h"
#include "api/struct.h"
#include "kit/context.h"
#include "kit/encoding.h"
#include "kit/process.h"
#include "quillmar/hub/v1/agent.pb.h"
#include "quillmar/hub/v1/cluster.pb.h"
#include "quillmar/hub/v1/common.pb.h"
#include "quillmar/hub/v1/controlplane.pb.h"
#include "quillmar/hub/v1/coordination.pb.h"
#include "quillmar/hub/v1/event.pb.h"
#include "quillmar/hub/v1/identity.pb.h"
#include "quillmar/hub/v1/runbook.pb.h"
#include "quillmar/hub/v1/secrets.pb.h"
#include "quillmar/hub/v1/state.pb.h"

namespace qmhub::api {
namespace {

namespace v1 = ::quillmar::hub::v1;
using google::protobuf::Message;

// Gives lower-case digits with no separators, the form of the literals in these tests, and makes a
// mismatch readable.
std::string hex(const Message& m) { return HexEncode(m.SerializeAsString()); }

// Bad text is recorded as a failure and yields an empty string. EXPECT is used because a fatal
// assertion needs a function that returns void.
std::string unhex(std::string_view text) {
  auto bytes = HexDecode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? *bytes : std::string();
}

// Creates a message from its name within the package, so that a table can list types as text. An
// unknown name records a failure and returns null, which callers must check before use.
std::unique_ptr<Message> newMessage(const std::string& full_name) {
  SchemaFiles();
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      std::string(kPackage) + "." + full_name);
  EXPECT_NE(d, nullptr) << full_name;
  if (d == nullptr) return nullptr;
  // The prototype stays with the factory; New() makes a separate, empty object that the caller
  // owns.
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

TEST(Wire, ApplyStateEmptyRunIdIsPresentAndReadsAsRollback) {
  v1::ApplyStateResponse apply;
  EXPECT_EQ(apply.ByteSizeLong(), 0u);  // no member set: nothing on the wire
  // A oneof remembers which member was set, so even an empty string is written: 0a is field 1 with
  // a length prefix, (1<<3)|2, and 00 is the length. Outside a oneof, proto3 would write nothing.
  apply.set_run_id("");
  EXPECT_EQ(apply.event_case(), v1::ApplyStateResponse::kRunId);
  const std::string bytes = apply.SerializeAsString();
  EXPECT_EQ(HexEncode(bytes), "0a00");

  v1::RollbackStateResponse rollback;
  // Works because run_id has the same number and type in both messages; the wire carries no
  // message name.
  ASSERT_TRUE(rollback.ParseFromString(bytes));
  EXPECT_EQ(rollback.event_case(), v1::RollbackStateResponse::kRunId);
  EXPECT_EQ(rollback.run_id(), "");
  EXPECT_FALSE(rollback.has_terminal());
  EXPECT_EQ(rollback.terminal().run_id(), "");  // reading another member gives its zero value
}

TEST(Wire, ApplyAndRollbackEventsAreMemberForMember) {
  v1::ApplyStateResponse apply;
  auto* decl = apply.mutable_decl_result();
  decl->set_decl_id("pkg-nginx");
  decl->set_outcome(v1::STATE_RUN_OUTCOME_CHANGED);
  // Larger than any 32-bit integer, so a narrower field on either side would not return it intact.
  decl->set_duration_ms(5000000000);
  v1::RollbackStateResponse rollback;
  ASSERT_TRUE(rollback.ParseFromString(apply.SerializeAsString()));
  EXPECT_EQ(rollback.event_case(), v1::RollbackStateResponse::kDeclResult);
  EXPECT_EQ(rollback.decl_result().decl_id(), "pkg-nginx");
  EXPECT_EQ(rollback.decl_result().duration_ms(), 5000000000);

  rollback.mutable_terminal()->set_status(v1::STATE_RUN_STATUS_FAILED);  // clears decl_result
  EXPECT_FALSE(rollback.has_decl_result());
  // Parsing clears apply first, so its earlier decl_result cannot linger beside the terminal
  // event.
  ASSERT_TRUE(apply.ParseFromString(rollback.SerializeAsString()));
  EXPECT_EQ(apply.event_case(), v1::ApplyStateResponse::kTerminal);
  EXPECT_EQ(apply.terminal().status(), v1::STATE_RUN_STATUS_FAILED);
}

TEST(Wire, ZeroValuedOneofMembersStayPresent) {
  v1::ExecuteCommandResponse exec;
  exec.set_command_id("");
  v1::BatchExecuteCommandResponse batch;
  // Calling the mutable accessor is enough to select the member, even though nothing is filled in.
  batch.mutable_preview();
  v1::SubmitCommandStreamRequest submit;
  submit.mutable_output();

  struct Case {
    const Message* message;
    const char* wire;
  };
  // In each string the first byte is the tag and the second a zero length. 2a is 42 = (5<<3)|2, so
  // preview is field 5; 12 is 18 = (2<<3)|2, so output is field 2.
  for (const Case& c : {Case{&exec, "0a00"}, Case{&batch, "2a00"}, Case{&submit, "1200"}}) {
    SCOPED_TRACE(c.message->GetTypeName());
    EXPECT_EQ(hex(*c.message), c.wire);
    std::unique_ptr<Message> back(c.message->New());
    ASSERT_TRUE(back->ParseFromString(c.message->SerializeAsString()));
    const auto* oneof = back->GetDescriptor()->oneof_decl(0);
    // Returns null when no member is set, so the assertion below is the actual presence check.
    // Comparing numbers then shows that the same member came back.
    const auto* set = back->GetReflection()->GetOneofFieldDescriptor(*back, oneof);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->number(),
              c.message->GetReflection()->GetOneofFieldDescriptor(*c.message, oneof)->number());
  }
}

// Messages whose fields share numbers and types read each other's encodings.
TEST(Wire, SharedLayouts) {
  v1::CheckStateRequest check;
  check.set_yaml_content("file:\n  /etc/motd: {}\n");
  check.mutable_target()->add_agent_ids("a1");
  (*check.mutable_facts())["os"] = "linux";
  (*check.mutable_variable_overrides())["port"] = "8080";
  check.set_source("cli");
  check.set_cluster_id("c1");
  check.set_agent_id("a1");
  v1::DetectDriftRequest drift;
  ASSERT_TRUE(drift.ParseFromString(check.SerializeAsString()));
  // Byte equality is a fair test here because each map holds one entry. With more, the order of
  // entries in the output is not guaranteed.
  EXPECT_EQ(drift.SerializeAsString(), check.SerializeAsString());
  EXPECT_EQ(drift.facts().at("os"), "linux");
  EXPECT_EQ(drift.agent_id(), "a1");

  // ApplyStateRequest has dry_run at 3, so its facts sit at field 4.
  v1::ApplyStateRequest apply;
  (*apply.mutable_facts())["os"] = "linux";
  const std::string facts = apply.SerializeAsString();
  ASSERT_FALSE(facts.empty());
  // With just facts set, the message starts with its tag, (4<<3)|2 = 34. Field numbers below 16
  // fit in a one-byte tag.
  EXPECT_EQ(static_cast<unsigned char>(facts[0]), (4 << 3) | 2);

  v1::RegisterRequest reg;
  reg.set_id("agent-1");
  reg.set_hostname("web-1");
  reg.add_ip_addresses("10.0.0.5");
  reg.set_agent_version("1.2.3");
  (*reg.mutable_labels())["env"] = "prod";
  v1::Agent agent;
  ASSERT_TRUE(agent.ParseFromString(reg.SerializeAsString()));
  EXPECT_EQ(agent.id(), "agent-1");
  EXPECT_EQ(agent.hostname(), "web-1");
  EXPECT_EQ(agent.ip_addresses(0), "10.0.0.5");
  EXPECT_EQ(agent.labels().at("env"), "prod");
  // RegisterRequest wrote neither of these fields, so the status reads as zero and the timestamp
  // as absent.
  EXPECT_EQ(agent.status(), v1::AGENT_STATUS_UNSPECIFIED);
  EXPECT_FALSE(agent.has_registered_at());

  // The other way, Agent's fields 9 and up travel along as unknown data.
  agent.set_status(v1::AGENT_STATUS_STALE);
  agent.mutable_last_heartbeat_at()->set_seconds(1700000000);
  v1::RegisterRequest back;
  ASSERT_TRUE(back.ParseFromString(agent.SerializeAsString()));
  EXPECT_EQ(back.hostname(), "web-1");
  // The parser does not fail on numbers it lacks; it keeps them and writes them out again. The
  // second Agent below gets its status and heartbeat back by that route alone.
  EXPECT_FALSE(back.GetReflection()->GetUnknownFields(back).empty());
  v1::Agent again;
  ASSERT_TRUE(again.ParseFromString(back.SerializeAsString()));
  EXPECT_EQ(again.status(), v1::AGENT_STATUS_STALE);
  EXPECT_EQ(again.last_heartbeat_at().seconds(), 1700000000);
}

TEST(Wire, SubMessagePresence) {
  // Absent leader: nothing on the wire. Vacant leadership: an empty leader.
  v1::GetLeaderResponse none;
  EXPECT_EQ(hex(none), "");
  v1::WatchLeadershipResponse vacant;
  vacant.mutable_leader();
  EXPECT_EQ(hex(vacant), "0a00");
  v1::WatchLeadershipResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(vacant.SerializeAsString()));
  EXPECT_TRUE(decoded.has_leader());

  // A filter at the epoch is not the same as no filter.
  v1::ListJoinTokensRequest epoch;
  epoch.mutable_unexpired_at();
  // The tag 1a is (3<<3)|2, field 3. A zero Timestamp has no bytes of its own, so the length is 0
  // and the tag alone carries the presence.
  EXPECT_EQ(hex(epoch), "1a00");
  v1::ListJoinTokensRequest epoch_back;
  ASSERT_TRUE(epoch_back.ParseFromString(epoch.SerializeAsString()));
  EXPECT_TRUE(epoch_back.has_unexpired_at());
  EXPECT_EQ(epoch_back.unexpired_at().seconds(), 0);

  // Never used, no labels: neither field is written.
  v1::JoinToken token;
  token.set_id("t1");
  // The value is 12884901888, whose low 32 bits are all zero, so a cut to int32 would read as 0.
  token.set_ttl_seconds(int64_t{3} << 32);  // wider than int32
  // The explicit length is needed because the literal starts with a NUL byte, where a plain C
  // string would end. The bytes are not valid UTF-8 either, so a string field would not do.
  token.set_salt(std::string("\x00\xff\x80\x01", 4));
  v1::JoinToken token_back;
  ASSERT_TRUE(token_back.ParseFromString(token.SerializeAsString()));
  EXPECT_FALSE(token_back.has_used_at());
  EXPECT_TRUE(token_back.metadata().empty());
  EXPECT_EQ(token_back.ttl_seconds(), int64_t{3} << 32);
  EXPECT_EQ(token_back.salt(), std::string("\x00\xff\x80\x01", 4));
}

TEST(Wire, SeparateMapsKeepTheirOwnValues) {
  // The key "owner" is used in both maps on purpose: mixing them up would change one of the values
  // read back.
  v1::WriteSecretRequest req;
  (*req.mutable_data())["owner"] = "secret-value";
  (*req.mutable_labels())["owner"] = "team-a";
  (*req.mutable_labels())[""] = "";  // an empty key and value are still an entry
  v1::WriteSecretRequest back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(back.data().at("owner"), "secret-value");
  EXPECT_EQ(back.labels().at("owner"), "team-a");
  EXPECT_EQ(back.labels().size(), 2u);
  EXPECT_EQ(back.labels().count(""), 1u);
}

// An enum field keeps a number the enum does not declare through decoding and
// encoding, and prints as that number.
TEST(Wire, UndeclaredEnumNumbers) {
  struct Case {
    std::string message;
    std::string field;
    int number;
  };
  // Each number lies outside its enum; for instance, the values of What end at 3. The 1000 needs a
  // two-byte varint, as one byte holds up to 127.
  const std::vector<Case> cases = {
      {"ExportCARequest", "what", 7},
      {"ListMembersRequest", "status", 7},
      {"RecoveryCoordinateRequest", "phase", 9},
      {"Event", "severity", 6},
      {"Agent", "status", 5},
      {"ListBatchJobsRequest", "status", 1000},
      {"DriftDeclaration", "severity", -1},  // ten-byte varint
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + "." + c.field);
    auto msg = newMessage(c.message);
    ASSERT_NE(msg, nullptr);
    const auto* fd = msg->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(fd, nullptr);
    // If the schema later declares this number, the case stops here instead of passing without
    // testing anything.
    ASSERT_EQ(fd->enum_type()->FindValueByNumber(c.number), nullptr);
    // Takes a plain int and stores it unchanged, whereas SetEnum would need a value descriptor.
    msg->GetReflection()->SetEnumValue(msg.get(), fd, c.number);
    const std::string wire = msg->SerializeAsString();

    std::unique_ptr<Message> back(msg->New());
    ASSERT_TRUE(back->ParseFromString(wire));
    const int got = back->GetReflection()->GetEnumValue(*back, fd);
    EXPECT_EQ(got, c.number);
    EXPECT_EQ(back->SerializeAsString(), wire);
    // proto3 enums are open, so the number sits in the field itself. A closed proto2 enum would
    // have moved it to the unknown fields.
    EXPECT_TRUE(back->GetReflection()->GetUnknownFields(*back).empty());
    EXPECT_EQ(EnumText(fd->enum_type(), got), std::to_string(c.number));
    EXPECT_NE(back->ShortDebugString().find(c.field + ": " + std::to_string(c.number)),
              std::string::npos)
        << back->ShortDebugString();
  }

  // Through the generated accessors as well.
  v1::ExportCARequest req;
  // 08 is field 1 as a varint, (1<<3)|0, and 07 is the value.
  ASSERT_TRUE(req.ParseFromString(unhex("0807")));
  EXPECT_EQ(static_cast<int>(req.what()), 7);
  EXPECT_EQ(EnumText(req.what()), "7");
  EXPECT_EQ(hex(req), "0807");
  EXPECT_EQ(v1::ExportCARequest::What_Name(req.what()), "");  // why EnumText exists
}

TEST(EnumText, NamesAndNumbers) {
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    int number;
    std::string text;
  };
  // The RecoveryPhase pair marks the edge: 7 is still declared and gives a name, 8 falls back to
  // digits. Without a descriptor there is no name to find, so digits are used as well.
  const std::vector<Case> cases = {
      {v1::AgentStatus_descriptor(), 0, "AGENT_STATUS_UNSPECIFIED"},
      {v1::AgentStatus_descriptor(), 2, "AGENT_STATUS_CONNECTED"},
      {v1::AgentStatus_descriptor(), 7, "7"},
      {v1::AgentStatus_descriptor(), -3, "-3"},
      {v1::ExportCARequest::What_descriptor(), 3, "WHAT_BUNDLE"},
      {v1::RecoveryPhase_descriptor(), 7, "RECOVERY_PHASE_COMPLETED"},
      {v1::RecoveryPhase_descriptor(), 8, "8"},
      {nullptr, 4, "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EnumText(c.type, c.number), c.text);
    // The same rows are read backwards, so each text, digits included, must lead back to its
    // number.
    EXPECT_EQ(ParseEnumText(c.type, c.text), c.number);
  }
  EXPECT_EQ(EnumText(v1::CLUSTER_MEMBER_STATUS_LEFT), "CLUSTER_MEMBER_STATUS_LEFT");
  EXPECT_EQ(EnumText(v1::ExportCARequest::WHAT_ROOT), "WHAT_ROOT");
  EXPECT_EQ(EnumText(static_cast<v1::EventSeverity>(42)), "42");
}

TEST(EnumText, ParseRefusesOtherText) {
  const auto* type = v1::AgentStatus_descriptor();
  // Names must match in full and in case, so a bare "STALE" is refused. Digits may have a minus
  // sign but no plus, space or trailing letter, and must fit an int32, which 99999999999 does not.
  for (const char* text : {"", "AGENT_STATUS_", "agent_status_stale", "7x", " 7", "+7",
                           "99999999999", "STALE"}) {
    EXPECT_EQ(ParseEnumText(type, text), std::nullopt) << '"' << text << '"';
  }
  EXPECT_EQ(ParseEnumText(type, "AGENT_STATUS_STALE"), 3);
  // The smallest int32 is still accepted.
  EXPECT_EQ(ParseEnumText(type, "-2147483648"), -2147483648);
}

// A Struct number is a double: an integer past int64 becomes the nearest
// one, and an integer past the range of a double is refused, not sent as
// an infinity.
TEST(Wire, StructNumbersOfBigIntegers) {
  google::protobuf::Struct s;
  // The flag is true for a negative number, and the digits come without a sign.
  ASSERT_TRUE(DynamicMapToStruct({{"n", Dynamic::Integer(false, "121932631136585886175176")},
                                  {"neg", Dynamic::Integer(true, "9223372036854775809")},
                                  {"i", 3}},
                                 &s));
  EXPECT_EQ(s.fields().at("n").number_value(), 1.2193263113658588e+23);
  // The input is -(2^63 + 1). Doubles of that size are 2048 apart, so it rounds to -2^63.
  EXPECT_EQ(s.fields().at("neg").number_value(), -9223372036854775808.0);
  // The integer 3 returns as the double 3.0, because a Struct does not keep the difference.
  EXPECT_EQ(StructToDynamicMap(s).at("i"), Dynamic(3.0));

  // One followed by 400 zeros exceeds the largest double, about 1.8e308. It sits inside a list, so
  // the refusal has to travel up from a nested value.
  auto st = DynamicMapToStruct(
      {{"list", Dynamic::List{Dynamic::Integer(false, "1" + std::string(400, '0'))}}}, &s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "an integer of 401 digits has no Struct form");
}

TEST(Wire, FieldlessMessagesAreZeroBytes) {
  v1::ListRunbooksRequest req;
  EXPECT_EQ(req.ByteSizeLong(), 0u);
  EXPECT_TRUE(req.ParseFromString(""));
  // Unrecognised fields do not make a fieldless request fail.
  v1::GetEventTypesRequest types;
  // 0a 03 announces three bytes for field 1, and 78 79 7a are "xyz".
  EXPECT_TRUE(types.ParseFromString(unhex("0a0378797a")));
}

// The protobuf compiler, run over the schema files as a client would, encodes
// text-form messages to the same bytes as the generated code.
TEST(Wire, ProtocEncodesLikeTheGeneratedCode) {
#ifndef QMHUB_TEST_PROTOC
  // Without the compiler the test is reported as skipped, not failed, and the rest of the body is
  // not compiled.
  GTEST_SKIP() << "protoc was not found when the build was configured";
#else
  struct Case {
    std::string type;
    std::string file;
    std::string text;
    std::string hex;
  };
  v1::ExportCARequest bundle;
  bundle.set_what(v1::ExportCARequest::WHAT_BUNDLE);
  v1::ApplyStateResponse empty_run;
  empty_run.set_run_id("");
  v1::GetEventStatsResponse stats;
  (*stats.mutable_by_type())["agent.connect"] = 3;
  // The expected bytes come from the generated code, except for the first row, where an empty
  // message must give no output at all. The one map has a single entry, so its encoding has one
  // possible order.
  const std::vector<Case> cases = {
      {"ListRunbooksRequest", "runbook", "", ""},
      {"ApplyStateResponse", "state", "run_id: \"\"", hex(empty_run)},
      {"ExportCARequest", "identity", "what: WHAT_BUNDLE", hex(bundle)},
      {"GetEventStatsResponse", "event", "by_type { key: \"agent.connect\" value: 3 }", hex(stats)},
  };
  // Ties one row to fixed bytes, so the comparison does not rest on two encoders agreeing. The
  // index depends on the order of the rows.
  EXPECT_EQ(cases[1].hex, "0a00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    RunOptions opts;
    opts.program = QMHUB_TEST_PROTOC;
    // With --encode, protoc reads text form from standard input and writes the binary message to
    // standard output. The schema path is relative to the -I directory.
    opts.args = {"-I", QMHUB_TEST_PROTO_DIR, "--encode=quillmar.hub.v1." + c.type,
                 "quillmar/hub/v1/" + c.file + ".proto"};
    if (!c.text.empty()) opts.stdin_data = c.text;  // else standard input is /dev/null
    opts.timeout = 120 * kSecond;
    auto r = qmhub::Run(Context::Background(), opts);
    // Checked before r is dereferenced. A run that gave a result but did not succeed is caught on
    // the next line, with protoc's own error text.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->Success()) << r->ExitText() << ": " << r->stderr_data;
    EXPECT_EQ(HexEncode(r->stdout_data), c.hex);
  }
#endif
}

}  // namespace
}  // namespace qmhub::api
