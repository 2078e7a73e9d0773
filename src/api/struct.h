#pragma once

// google.protobuf.Struct in API messages and the server's dynamic value.
// Numbers become doubles (a Struct has no integers; an integer past int64
// becomes the nearest double, and one past the range of a double has no
// Struct form); a map whose keys are not all text cannot become a Struct.

#include "kit/dynamic.h"
#include "kit/error.h"

namespace google::protobuf {
class Struct;
}  // namespace google::protobuf

namespace qmhub::api {

// Fills out (cleared first) with the members of m.
Status DynamicMapToStruct(const Dynamic::Map& m, google::protobuf::Struct* out);
// The members of s.
Dynamic::Map StructToDynamicMap(const google::protobuf::Struct& s);

}  // namespace qmhub::api
