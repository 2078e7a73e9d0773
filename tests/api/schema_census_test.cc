// Checks the shape of the quillmar.hub.v1 schema as the generated code
// registered it in the process-wide descriptor pool: files, imports, counts of
// messages, map entries, enums, services and RPCs, and the rules that hold
// across the whole package.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/schema.h"

namespace qmhub::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Import paths as the descriptors report them; they are compared as exact strings.
constexpr const char* kTimestamp = "google/protobuf/timestamp.proto";
constexpr const char* kStruct = "google/protobuf/struct.proto";
constexpr const char* kCommon = "quillmar/hub/v1/common.proto";

// One expected row per schema file. The name is the short form that path() expands, and an empty
// service means the file declares none.
struct FileShape {
  std::string name;
  // In the order of the import statements, because the test compares whole vectors.
  std::vector<std::string> imports;
  int messages;     // top level
  int map_entries;  // nested, all of them map entries
  int enums;        // top level and nested
  std::string service;
  int rpcs;
};

// Rows must stand in the order in which SchemaFiles() returns the files, since the two lists are
// compared index by index. The columns also add up to the figures in PackageTotals, so a schema
// change usually has to be entered in both places.
const std::vector<FileShape>& expectedFiles() {
  static const std::vector<FileShape> files = {
      {"agent", {kTimestamp, kCommon}, 11, 2, 0, "AgentService", 4},
      {"blueprint", {}, 8, 2, 0, "BlueprintService", 3},
      {"cluster", {kTimestamp}, 25, 0, 3, "ClusterService", 12},
      {"common", {kTimestamp}, 10, 5, 5, "", 0},
      {"controlplane", {kTimestamp, kCommon}, 32, 2, 0, "ControlPlaneService", 15},
      {"coordination", {kTimestamp}, 14, 0, 1, "CoordinationService", 6},
      {"event", {kStruct, kTimestamp}, 14, 4, 1, "EventService", 6},
      {"identity", {kTimestamp}, 18, 2, 1, "IdentityService", 8},
      {"policy", {kStruct, kTimestamp}, 33, 4, 0, "PolicyService", 12},
      {"runbook", {}, 11, 1, 0, "RunbookService", 4},
      {"secrets", {kTimestamp}, 26, 4, 0, "SecretsService", 12},
      {"state", {kTimestamp, kCommon}, 17, 6, 5, "StateService", 6},
  };
  return files;
}

// Turns "agent" into "quillmar/hub/v1/agent.proto", the name under which the descriptor pool knows
// the file.
std::string path(const std::string& name) { return "quillmar/hub/v1/" + name + ".proto"; }

// Every message of the package, top level and nested.
std::vector<const Descriptor*> allMessages() {
  std::vector<const Descriptor*> out;
  for (const FileDescriptor* f : SchemaFiles()) {
    for (int i = 0; i < f->message_type_count(); ++i) {
      const Descriptor* m = f->message_type(i);
      out.push_back(m);
      // One level down is deep enough: FilesImportsAndPerFileCounts checks that nested types are
      // map entries with no nested types of their own. Those entries are part of the result, so a
      // caller that wants declared messages alone must test options().map_entry().
      for (int j = 0; j < m->nested_type_count(); ++j) out.push_back(m->nested_type(j));
    }
  }
  return out;
}

// Collects file-level enums and those declared directly inside a top-level message. Map entries
// are not searched, as they hold just a key and a value field.
std::vector<const EnumDescriptor*> allEnums() {
  std::vector<const EnumDescriptor*> out;
  for (const FileDescriptor* f : SchemaFiles()) {
    for (int i = 0; i < f->enum_type_count(); ++i) out.push_back(f->enum_type(i));
    for (int i = 0; i < f->message_type_count(); ++i) {
      const Descriptor* m = f->message_type(i);
      for (int j = 0; j < m->enum_type_count(); ++j) out.push_back(m->enum_type(j));
    }
  }
  return out;
}

// "BatchAgentLifecycleKind" -> "BATCH_AGENT_LIFECYCLE_KIND".
std::string upperSnake(const std::string& camel) {
  std::string out;
  for (size_t i = 0; i < camel.size(); ++i) {
    char c = camel[i];
    // An underscore goes in only where a capital follows a lower-case letter, so a run of capitals
    // stays in one piece: "GetCAInfo" would become "GET_CAINFO". The casts matter because the
    // cctype functions are undefined for negative char values.
    if (i > 0 && std::isupper(static_cast<unsigned char>(c)) &&
        std::islower(static_cast<unsigned char>(camel[i - 1]))) {
      out.push_back('_');
    }
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

TEST(SchemaCensus, FilesImportsAndPerFileCounts) {
  auto files = SchemaFiles();
  const auto& want = expectedFiles();
  // Fatal on a mismatch, because the loop below indexes files with positions taken from want.
  ASSERT_EQ(files.size(), want.size());

  for (size_t i = 0; i < want.size(); ++i) {
    const FileShape& w = want[i];
    SCOPED_TRACE(w.name);
    const FileDescriptor* f = files[i];
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), path(w.name));
    // The generated pool finds the file by its path.
    EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName(path(w.name)), f);
    EXPECT_EQ(f->package(), kPackage);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);

    std::vector<std::string> imports;
    for (int j = 0; j < f->dependency_count(); ++j) imports.push_back(f->dependency(j)->name());
    // Order counts here: "agent" must import the timestamp file before common.proto.
    EXPECT_EQ(imports, w.imports);
    EXPECT_EQ(f->public_dependency_count(), 0);
    EXPECT_EQ(f->weak_dependency_count(), 0);

    EXPECT_EQ(f->message_type_count(), w.messages);
    int entries = 0;
    // Starts with the file-level enums; the loop adds those nested in messages, so the sum matches
    // the enums column. For "identity" the expected sum is 1.
    int enums = f->enum_type_count();
    for (int j = 0; j < f->message_type_count(); ++j) {
      const Descriptor* m = f->message_type(j);
      enums += m->enum_type_count();
      for (int k = 0; k < m->nested_type_count(); ++k) {
        const Descriptor* n = m->nested_type(k);
        // A map field makes the compiler generate a nested entry message with this option set. A
        // hand-written nested message lacks it and fails here, which is what lets other tests
        // count nested types as map entries.
        EXPECT_TRUE(n->options().map_entry()) << n->full_name() << " is nested but no map entry";
        EXPECT_EQ(n->nested_type_count(), 0) << n->full_name();
        ++entries;
      }
    }
    EXPECT_EQ(entries, w.map_entries);
    EXPECT_EQ(enums, w.enums);

    EXPECT_EQ(f->extension_count(), 0);
    if (w.service.empty()) {
      EXPECT_EQ(f->service_count(), 0);
    } else {
      // Must be fatal, since service(0) is out of range in a file without a service.
      ASSERT_EQ(f->service_count(), 1);
      EXPECT_EQ(f->service(0)->full_name(), std::string(kPackage) + "." + w.service);
      EXPECT_EQ(f->service(0)->method_count(), w.rpcs);
    }
  }
}

// Each figure is a column sum of expectedFiles(): the RPCs are 4+3+12+0+15+6+6+8+12+4+12+6 = 88.
// There are 11 services for 12 files because "common" has none.
TEST(SchemaCensus, PackageTotals) {
  int messages = 0, entries = 0, services = 0, rpcs = 0;
  for (const FileDescriptor* f : SchemaFiles()) {
    messages += f->message_type_count();
    // Counts nested types without looking at their options, relying on the per-file test to show
    // that they are map entries.
    for (int i = 0; i < f->message_type_count(); ++i) entries += f->message_type(i)->nested_type_count();
    services += f->service_count();
    for (int i = 0; i < f->service_count(); ++i) rpcs += f->service(i)->method_count();
  }
  EXPECT_EQ(messages, 219);
  EXPECT_EQ(entries, 32);
  EXPECT_EQ(static_cast<int>(allEnums().size()), 16);
  EXPECT_EQ(services, 11);
  EXPECT_EQ(rpcs, 88);
}

// Every RPC is unary except these; the map gives client and server streaming.
TEST(SchemaCensus, StreamingRpcs) {
  // Eight of the 88 RPCs are listed, which leaves 80 unary. SubmitCommandStream is the one that
  // streams in both directions.
  const std::map<std::string, std::pair<bool, bool>> want = {
      {"ControlPlaneService/ExecuteCommand", {false, true}},
      {"ControlPlaneService/BatchExecuteCommand", {false, true}},
      {"StateService/ApplyState", {false, true}},
      {"StateService/RollbackState", {false, true}},
      {"EventService/SubscribeEvents", {false, true}},
      {"ClusterService/WatchMembership", {false, true}},
      {"ClusterService/WatchLeadership", {false, true}},
      {"AgentService/SubmitCommandStream", {true, true}},
  };
  std::map<std::string, std::pair<bool, bool>> got;
  for (const FileDescriptor* f : SchemaFiles()) {
    for (int i = 0; i < f->service_count(); ++i) {
      const ServiceDescriptor* s = f->service(i);
      for (int j = 0; j < s->method_count(); ++j) {
        const MethodDescriptor* m = s->method(j);
        // Requests and responses all live in the package itself.
        EXPECT_EQ(m->input_type()->file()->package(), kPackage) << m->full_name();
        EXPECT_EQ(m->output_type()->file()->package(), kPackage) << m->full_name();
        // Unary RPCs stay out of got, so the final comparison fails both for an RPC that began to
        // stream and for one that stopped.
        if (m->client_streaming() || m->server_streaming()) {
          // The short service name is enough for a key because service names are unique within the
          // package.
          got[s->name() + "/" + m->name()] = {m->client_streaming(), m->server_streaming()};
        }
      }
    }
  }
  EXPECT_EQ(got, want);
}

TEST(SchemaCensus, RpcOrderOfServedServices) {
  // The order of the RPCs in the .proto file is the order of the server
  // interface; spot-check the services whose order is easy to get wrong.
  const std::map<std::string, std::vector<std::string>> want = {
      {"quillmar.hub.v1.StateService",
       {"ApplyState", "CheckState", "DetectDrift", "GetStateHistory", "GetStateStatus",
        "RollbackState"}},
      {"quillmar.hub.v1.EventService",
       {"ListEvents", "GetEvent", "EmitEvent", "SubscribeEvents", "GetEventTypes",
        "GetEventStats"}},
      {"quillmar.hub.v1.ControlPlaneService",
       {"ServerStatus", "ListAgents", "GetAgent", "QuarantineAgent", "UnquarantineAgent",
        "VerifyAgent", "ExecuteCommand", "BatchExecuteCommand", "GetCommandStatus",
        "ListCommandHistory", "GetBatchJob", "ListBatchJobs", "CancelBatchJob",
        "ListBatchAgentResults", "GetBatchAgentResult"}},
      {"quillmar.hub.v1.CoordinationService",
       {"ClusterHealth", "LookupLeader", "NATSStatus", "RecoveryCoordinate", "NodeHeartbeat",
        "PropagateState"}},
  };
  // The returned list is dropped. The call comes ahead of the pool lookups, which go by name,
  // while this test itself refers to no generated type.
  SchemaFiles();
  for (const auto& [service, methods] : want) {
    const ServiceDescriptor* s = DescriptorPool::generated_pool()->FindServiceByName(service);
    ASSERT_NE(s, nullptr) << service;
    std::vector<std::string> got;
    for (int i = 0; i < s->method_count(); ++i) {
      // Methods are indexed in declaration order, so comparing vectors catches a swap that a set
      // would hide.
      got.push_back(s->method(i)->name());
      // Request and response are named after the RPC throughout.
      EXPECT_EQ(s->method(i)->input_type()->name(), s->method(i)->name() + "Request");
      EXPECT_EQ(s->method(i)->output_type()->name(), s->method(i)->name() + "Response");
    }
    EXPECT_EQ(got, methods) << service;
  }
}

TEST(SchemaCensus, NoOptionsAnywhere) {
  for (const FileDescriptor* f : SchemaFiles()) {
    google::protobuf::FileDescriptorProto proto;
    // options() returns a default instance when nothing was declared, so it cannot show absence.
    // The copied FileDescriptorProto can: has_options() is true even for an options message that
    // is present but empty.
    f->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options()) << f->name();
    for (int i = 0; i < f->service_count(); ++i) {
      const ServiceDescriptor* s = f->service(i);
      // Zero bytes means no option is set. Custom options would count too, since unknown fields
      // and extensions add to the size.
      EXPECT_EQ(s->options().ByteSizeLong(), 0u) << s->full_name();
      for (int j = 0; j < s->method_count(); ++j) {
        EXPECT_EQ(s->method(j)->options().ByteSizeLong(), 0u) << s->method(j)->full_name();
      }
    }
  }
  for (const Descriptor* m : allMessages()) {
    if (m->options().map_entry()) {
      // The compiler sets map_entry itself, so these messages cannot have empty options. Comparing
      // with a message holding just that flag proves nothing else was set.
      google::protobuf::MessageOptions only_entry;
      only_entry.set_map_entry(true);
      EXPECT_EQ(m->options().SerializeAsString(), only_entry.SerializeAsString()) << m->full_name();
    } else {
      EXPECT_EQ(m->options().ByteSizeLong(), 0u) << m->full_name();
    }
    EXPECT_EQ(m->extension_range_count(), 0) << m->full_name();
    EXPECT_EQ(m->reserved_range_count(), 0) << m->full_name();
    // Runs for map entries as well, so their key and value fields are held to the same rules.
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* fd = m->field(i);
      EXPECT_EQ(fd->options().ByteSizeLong(), 0u) << fd->full_name();
      // True only for a json_name written in the schema; the lowerCamelCase name that protobuf
      // derives by itself does not count.
      EXPECT_FALSE(fd->has_json_name()) << fd->full_name() << " overrides its JSON name";
      EXPECT_FALSE(fd->has_default_value()) << fd->full_name();
    }
  }
  for (const EnumDescriptor* e : allEnums()) {
    EXPECT_EQ(e->options().ByteSizeLong(), 0u) << e->full_name();
  }
}

TEST(SchemaCensus, FieldPresenceRepeatedAndMapRules) {
  // The three map fields whose values are numbers; every other map is
  // string to string.
  const std::map<std::string, FieldDescriptor::Type> number_maps = {
      {"quillmar.hub.v1.GetEventStatsResponse.by_type", FieldDescriptor::TYPE_INT64},
      {"quillmar.hub.v1.GetEventStatsResponse.by_severity", FieldDescriptor::TYPE_INT64},
      {"quillmar.hub.v1.GetComplianceReportResponse.violations_by_severity",
       FieldDescriptor::TYPE_INT32},
  };
  int maps = 0;
  for (const Descriptor* m : allMessages()) {
    // Entries are examined below through the map field that owns them, so visiting them here would
    // apply the rules for ordinary fields to their key and value.
    if (m->options().map_entry()) continue;
    // No proto3 `optional` (it would show as a synthetic oneof).
    EXPECT_EQ(m->oneof_decl_count(), m->real_oneof_decl_count()) << m->full_name();
    for (int i = 0; i < m->field_count(); ++i) {
      const FieldDescriptor* fd = m->field(i);
      // This test must come first: a map field is also a repeated message field, so the next
      // branch would accept it without looking at its key or value type.
      if (fd->is_map()) {
        ++maps;
        const FieldDescriptor* key = fd->message_type()->map_key();
        const FieldDescriptor* value = fd->message_type()->map_value();
        EXPECT_EQ(key->type(), FieldDescriptor::TYPE_STRING) << fd->full_name();
        auto it = number_maps.find(fd->full_name());
        // A field missing from number_maps must have string values. GetEventStatsResponse.by_type
        // is found there, so INT64 is expected instead.
        EXPECT_EQ(value->type(), it == number_maps.end() ? FieldDescriptor::TYPE_STRING : it->second)
            << fd->full_name();
      } else if (fd->is_repeated()) {
        // CPPTYPE_STRING covers both string and bytes fields.
        EXPECT_TRUE(fd->cpp_type() == FieldDescriptor::CPPTYPE_STRING ||
                    fd->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
            << fd->full_name() << " repeats numbers or enums";
      } else if (fd->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE &&
                 fd->real_containing_oneof() == nullptr) {
        // What is left is singular numbers, bools, enums, strings and bytes outside a oneof. In
        // plain proto3 these cannot tell "unset" from "zero". Sub-messages and oneof members do
        // track presence, so the condition leaves them out.
        EXPECT_FALSE(fd->has_presence()) << fd->full_name();
      }
    }
  }
  // Equals the number of map entries in PackageTotals, as each map field has exactly one entry
  // type.
  EXPECT_EQ(maps, 32);
}

TEST(SchemaCensus, OneofsAreTheSixEvents) {
  const std::set<std::string> want = {
      "quillmar.hub.v1.ExecuteCommandResponse",    "quillmar.hub.v1.BatchExecuteCommandResponse",
      "quillmar.hub.v1.ApplyStateResponse",        "quillmar.hub.v1.RollbackStateResponse",
      "quillmar.hub.v1.SubmitCommandStreamRequest", "quillmar.hub.v1.SubmitCommandStreamResponse",
  };
  std::set<std::string> got;
  for (const Descriptor* m : allMessages()) {
    if (m->real_oneof_decl_count() == 0) continue;
    got.insert(m->full_name());
    // Fatal before oneof_decl(0) is used. Real oneofs come ahead of synthetic ones, so index 0 is
    // the one just counted.
    ASSERT_EQ(m->real_oneof_decl_count(), 1) << m->full_name();
    EXPECT_EQ(m->oneof_decl(0)->name(), "event") << m->full_name();
    // Every field of these messages belongs to the oneof.
    EXPECT_EQ(m->oneof_decl(0)->field_count(), m->field_count()) << m->full_name();
  }
  EXPECT_EQ(got, want);
}

TEST(SchemaCensus, FieldlessMessages) {
  const std::set<std::string> want = {
      "ServerStatusRequest",   "CancelBatchJobResponse",  "ListRunbooksRequest",
      "ListBlueprintsRequest", "GetClusterStatusRequest", "RemoveMemberResponse",
      "GetLeaderRequest",      "WatchLeadershipRequest",  "LookupLeaderRequest",
      "NATSStatusRequest",     "GetEventTypesRequest",    "DeletePolicyResponse",
      "DeleteJoinTokenResponse", "CleanupJoinTokensRequest", "GetCAInfoRequest",
      "RotateSigningCARequest", "GetStatusRequest",       "DeleteSecretResponse",
      "RevokeLeaseResponse",
  };
  std::set<std::string> got;
  for (const Descriptor* m : allMessages()) {
    // Map entries have two fields and so never land in got. Adding a first field to a listed
    // message fails the test, as does a new empty message that is not listed.
    if (m->field_count() == 0) got.insert(m->name());
  }
  EXPECT_EQ(got, want);
}

TEST(SchemaCensus, EnumValuesArePrefixedAndConsecutive) {
  for (const EnumDescriptor* e : allEnums()) {
    SCOPED_TRACE(e->full_name());
    // Built from the short name, so a nested enum gets no trace of its enclosing message:
    // AgentStatus gives "AGENT_STATUS_" and ExportCARequest.What gives "WHAT_".
    const std::string prefix = upperSnake(e->name()) + "_";
    // Requires at least one value besides UNSPECIFIED, and makes value(0) valid.
    ASSERT_GT(e->value_count(), 1);
    EXPECT_EQ(e->value(0)->name(), prefix + "UNSPECIFIED");
    for (int i = 0; i < e->value_count(); ++i) {
      // Matching index and number means the values start at 0 with no gap, no duplicate and no
      // reordering.
      EXPECT_EQ(e->value(i)->number(), i);
      // rfind with position 0 can match only at the start of the name, so this is a prefix test.
      EXPECT_EQ(e->value(i)->name().rfind(prefix, 0), 0u) << e->value(i)->name();
    }
    EXPECT_EQ(e->reserved_range_count(), 0);
    EXPECT_FALSE(e->options().allow_alias());
  }
  // The one nested enum.
  const EnumDescriptor* what =
      DescriptorPool::generated_pool()->FindEnumTypeByName("quillmar.hub.v1.ExportCARequest.What");
  // The full name includes the enclosing message. Without this check a rename would end in a null
  // dereference.
  ASSERT_NE(what, nullptr);
  EXPECT_EQ(what->value_count(), 4);
  // Index 3 is also its number, by the rule checked in the loop above.
  EXPECT_EQ(what->value(3)->name(), "WHAT_BUNDLE");
}

// Field widths that differ between look-alike fields of different files.
TEST(SchemaCensus, FieldWidths) {
  // The field is written as Message.field, relative to the package.
  struct Case {
    std::string field;
    int number;
    FieldDescriptor::Type type;
  };
  // Such changes are easy to miss on the wire. int32 and int64 are both varints, so after a
  // narrowing old data still parses but large values are cut. string and bytes share a layout too,
  // yet a proto3 string must be valid UTF-8, as CommandOutputChunk.stdout need not be.
  const std::vector<Case> cases = {
      {"CreateJoinTokenRequest.ttl_seconds", 2, FieldDescriptor::TYPE_INT64},
      {"JoinToken.ttl_seconds", 7, FieldDescriptor::TYPE_INT64},
      {"WriteSecretRequest.ttl_seconds", 4, FieldDescriptor::TYPE_INT32},
      {"RenewLeaseRequest.increment_seconds", 2, FieldDescriptor::TYPE_INT32},
      {"StateDeclarationResult.duration_ms", 10, FieldDescriptor::TYPE_INT64},
      {"CreateBackupResponse.size_bytes", 4, FieldDescriptor::TYPE_INT64},
      {"ShardAssignmentInfo.version", 3, FieldDescriptor::TYPE_INT64},
      {"PolicyStat.rate", 5, FieldDescriptor::TYPE_DOUBLE},
      {"GetComplianceReportRequest.bucket_interval_ns", 4, FieldDescriptor::TYPE_INT64},
      {"EvaluationResult.duration_ns", 7, FieldDescriptor::TYPE_INT64},
      {"Command.stdout", 11, FieldDescriptor::TYPE_STRING},
      {"CommandOutputChunk.stdout", 1, FieldDescriptor::TYPE_BYTES},
      {"ApplyStateRequest.yaml_content", 1, FieldDescriptor::TYPE_BYTES},
      {"EncryptResponse.ciphertext", 1, FieldDescriptor::TYPE_BYTES},
      {"SecretMetadata.version", 2, FieldDescriptor::TYPE_STRING},
  };
  SchemaFiles();
  for (const Case& c : cases) {
    // Gives a full name such as "quillmar.hub.v1.JoinToken.ttl_seconds", which the pool resolves
    // without the generated class.
    const FieldDescriptor* fd = DescriptorPool::generated_pool()->FindFieldByName(
        std::string(kPackage) + "." + c.field);
    ASSERT_NE(fd, nullptr) << c.field;
    EXPECT_EQ(fd->number(), c.number) << c.field;
    EXPECT_EQ(fd->type(), c.type) << c.field;
  }
}

}  // namespace
}  // namespace qmhub::api
