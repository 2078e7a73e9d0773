/*
 * Converts the server's dynamic values to protobuf Struct messages and back by walking the tree.
 * toStruct and toValue call each other for nested maps, as do StructToDynamicMap and fromValue on
 * the way back. The first value without a Struct form ends the writing walk, and its error passes
 * up unchanged; reading has no error result.
 */
#include "api/struct.h"

#include <google/protobuf/struct.pb.h>

#include <cmath>
#include <string>

namespace qmhub::api {
namespace {

namespace pb = google::protobuf;

Status toValue(const Dynamic& d, pb::Value* out);

Status toStruct(const Dynamic::Map& m, pb::Struct* out) {
  out->Clear();
  auto& fields = *out->mutable_fields();
  for (const auto& [k, v] : m) {
    // On failure out keeps the members written so far, so its content is not usable after an
    // error.
    if (auto st = toValue(v, &fields[k]); !st) return st;
  }
  return Ok();
}

Status toValue(const Dynamic& d, pb::Value* out) {
  switch (d.kind()) {
    case Dynamic::Kind::kNull:
      out->set_null_value(pb::NULL_VALUE);
      return Ok();
    case Dynamic::Kind::kBool:
      out->set_bool_value(d.AsBool());
      return Ok();
    case Dynamic::Kind::kInt:
      // Past 2^53 the double may round: 9007199254740993 is written as 9007199254740992.
      out->set_number_value(static_cast<double>(d.AsInt()));
      return Ok();
    case Dynamic::Kind::kFloat:
      out->set_number_value(d.AsFloat());
      return Ok();
    case Dynamic::Kind::kBigInt: {
      // A Struct number is a double: the nearest one is as close as it can
      // carry. Past the range of a double there is none.
      double n = *d.ToFloat();
      if (!std::isfinite(n)) {
        return Unexpected(
            Errorf("an integer of {} digits has no Struct form", d.AsBigInt().digits.size()));
      }
      out->set_number_value(n);
      return Ok();
    }
    case Dynamic::Kind::kString:
      out->set_string_value(d.AsString());
      return Ok();
    case Dynamic::Kind::kList: {
      // Taking the mutable list selects the list kind even when there are no items, so an empty
      // list does not read back as null.
      auto* list = out->mutable_list_value();
      for (const auto& item : d.AsList()) {
        if (auto st = toValue(item, list->add_values()); !st) return st;
      }
      return Ok();
    }
    case Dynamic::Kind::kMap:
      return toStruct(d.AsMap(), out->mutable_struct_value());
    case Dynamic::Kind::kMapping: {
      // The text keys are gathered in a plain Map first, so a bad key fails before this mapping
      // writes anything to out.
      Dynamic::Map m;
      for (const auto& [k, v] : d.AsMapping()) {
        if (!k.IsString())
          return Unexpected(Error("a map key that is not text has no Struct form"));
        m.emplace(k.AsString(), v);
      }
      return toStruct(m, out->mutable_struct_value());
    }
  }
  return Unexpected(Error("unknown value kind"));
}

Dynamic fromValue(const pb::Value& v) {
  switch (v.kind_case()) {
    case pb::Value::kBoolValue:
      return Dynamic(v.bool_value());
    case pb::Value::kNumberValue:
      // Integers come back as floats: 3 was written as 3.0, and nothing marks it as an integer.
      return Dynamic(v.number_value());
    case pb::Value::kStringValue:
      return Dynamic(v.string_value());
    case pb::Value::kListValue: {
      Dynamic::List items;
      for (const auto& item : v.list_value().values()) items.push_back(fromValue(item));
      return Dynamic(std::move(items));
    }
    case pb::Value::kStructValue:
      return Dynamic(StructToDynamicMap(v.struct_value()));
    // Covers an explicit null and a Value whose kind was not set.
    default:
      return Dynamic();
  }
}

}  // namespace

Status DynamicMapToStruct(const Dynamic::Map& m, google::protobuf::Struct* out) {
  return toStruct(m, out);
}

Dynamic::Map StructToDynamicMap(const google::protobuf::Struct& s) {
  Dynamic::Map m;
  for (const auto& [k, v] : s.fields()) m.emplace(k, fromValue(v));
  return m;
}

}  // namespace qmhub::api
