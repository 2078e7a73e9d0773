/*
 * Builds the types that carry parameters or a name, and prints and compares types by walking their
 * parameters recursively.
 */
#include "cel/types.h"

#include <utility>

namespace qmhub::cel {

Type Type::List(Type elem) {
  Type t(Kind::kList);
  t.params_.push_back(std::move(elem));
  return t;
}

// The key goes in first and the value second, since key(), value() and Name() read the two by
// position.
Type Type::Map(Type key, Type value) {
  Type t(Kind::kMap);
  t.params_.push_back(std::move(key));
  t.params_.push_back(std::move(value));
  return t;
}

Type Type::TypeOf(Type of) {
  Type t(Kind::kType);
  t.params_.push_back(std::move(of));
  return t;
}

Type Type::Param(std::string name) {
  Type t(Kind::kParam);
  t.name_ = std::move(name);
  return t;
}

std::string Type::Name() const {
  switch (kind_) {
    case Kind::kDyn:
      return "dyn";
    case Kind::kNull:
      return "null_type";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kDouble:
      return "double";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kTimestamp:
      return "timestamp";
    case Kind::kDuration:
      return "duration";
    case Kind::kList:
      return "list(" + params_[0].Name() + ")";
    case Kind::kMap:
      return "map(" + params_[0].Name() + ", " + params_[1].Name() + ")";
    case Kind::kType:
      // Of the kinds with parameters, this one alone may have none, so emptiness is tested before
      // indexing.
      return params_.empty() ? "type" : "type(" + params_[0].Name() + ")";
    case Kind::kParam:
      return name_;
    case Kind::kError:
      return "*error*";
  }
  return "dyn";
}

// Equality is structural and exact: list(int) differs from list(dyn), dyn equals only dyn, and two
// type parameters are equal when their names are.
bool operator==(const Type& a, const Type& b) {
  return a.kind_ == b.kind_ && a.name_ == b.name_ && a.params_ == b.params_;
}

}  // namespace qmhub::cel
