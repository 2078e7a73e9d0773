#pragma once

// Light-weight access to the quillmar.hub.v1 schema for code that must not
// pull the generated protobuf headers in: the list of schema files and the
// text form of enum values.
//
// The generated code itself comes with the library qmhub_api (messages) and
// qmhub_api_grpc (services); its headers are included as
// "quillmar/hub/v1/<file>.pb.h" and "quillmar/hub/v1/<file>.grpc.pb.h".

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace google::protobuf {
class EnumDescriptor;
class FileDescriptor;
template <typename E>
const EnumDescriptor* GetEnumDescriptor();
}  // namespace google::protobuf

namespace qmhub::api {

// The protobuf package of every schema file.
inline constexpr std::string_view kPackage = "quillmar.hub.v1";

// The twelve schema files as registered in the process-wide descriptor pool,
// in file-name order (agent, blueprint, ..., state). Calling this also makes
// sure that every file's generated code is linked in and registered, so that
// look-ups by name in the generated pool find all of them.
std::span<const google::protobuf::FileDescriptor* const> SchemaFiles();

// The text form of an enum value: the value's name when the enum declares
// `number`, else the decimal digits of the number ("7"). A null descriptor
// also gives the digits.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int number);

// The same for a generated enum type: EnumText(AGENT_STATUS_STALE) is
// "AGENT_STATUS_STALE", EnumText(static_cast<AgentStatus>(7)) is "7". Needs the
// enum's generated header at the call site.
template <typename E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The inverse of EnumText: a declared value name gives its number, and so do
// decimal digits of any 32-bit number (with an optional leading '-'), declared
// or not. Anything else is nullopt.
std::optional<int> ParseEnumText(const google::protobuf::EnumDescriptor* type,
                                 std::string_view text);

}  // namespace qmhub::api
