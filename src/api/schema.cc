/*
 * Gives access to the schema's file descriptors and turns enum numbers into text and back.
 * EnumText and ParseEnumText are a pair: what the first writes, the second reads back with the
 * same descriptor, whether or not the enum declares the number. Neither needs a descriptor, since
 * both fall back to decimal digits.
 */
#include "api/schema.h"

#include <google/protobuf/descriptor.h>

#include <array>
#include <charconv>

#include "quillmar/hub/v1/agent.pb.h"
#include "quillmar/hub/v1/blueprint.pb.h"
#include "quillmar/hub/v1/cluster.pb.h"
#include "quillmar/hub/v1/common.pb.h"
#include "quillmar/hub/v1/controlplane.pb.h"
#include "quillmar/hub/v1/coordination.pb.h"
#include "quillmar/hub/v1/event.pb.h"
#include "quillmar/hub/v1/identity.pb.h"
#include "quillmar/hub/v1/policy.pb.h"
#include "quillmar/hub/v1/runbook.pb.h"
#include "quillmar/hub/v1/secrets.pb.h"
#include "quillmar/hub/v1/state.pb.h"

namespace qmhub::api {

namespace v1 = ::quillmar::hub::v1;

std::span<const google::protobuf::FileDescriptor* const> SchemaFiles() {
  // One message of each file is enough to reach (and link) that file's
  // descriptor; the pool builds a file after its imports.
  static const std::array<const google::protobuf::FileDescriptor*, 12> files = {
      v1::RegisterRequest::descriptor()->file(),
      v1::BlueprintSummary::descriptor()->file(),
      v1::ClusterMember::descriptor()->file(),
      v1::Agent::descriptor()->file(),
      v1::ServerStatusRequest::descriptor()->file(),
      v1::MemberInfo::descriptor()->file(),
      v1::Event::descriptor()->file(),
      v1::CreateJoinTokenRequest::descriptor()->file(),
      v1::Policy::descriptor()->file(),
      v1::RunbookSummary::descriptor()->file(),
      v1::SecretMetadata::descriptor()->file(),
      v1::StateRunAggregates::descriptor()->file(),
  };
  // The span points into the static array, so callers may keep it for the life of the process.
  return files;
}

std::string EnumText(const google::protobuf::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    if (const auto* value = type->FindValueByNumber(number); value != nullptr) {
      return value->name();
    }
  }
  return std::to_string(number);
}

std::optional<int> ParseEnumText(const google::protobuf::EnumDescriptor* type,
                                 std::string_view text) {
  if (type != nullptr && !text.empty()) {
    if (const auto* value = type->FindValueByName(std::string(text)); value != nullptr) {
      return value->number();
    }
  }
  // Enum value names cannot start with a digit or a minus sign, so trying the name first cannot
  // hide a number. from_chars must consume the whole text: "-7" gives -7, while "7x" stops at the
  // x, "+7" does not parse and "3000000000" overflows int, so these three give nullopt.
  int number = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return number;
}

}  // namespace qmhub::api
