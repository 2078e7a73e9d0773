#pragma once

// The static types of the expression language: the primitive types, lists,
// maps, dyn, type values, timestamps and durations, and the type parameters
// that generic overloads are written with. Names print the way expressions
// write them: "int", "list(string)", "map(string, dyn)", "type(int)".

#include <string>
#include <string_view>
#include <vector>

namespace qmhub::cel {

enum class Kind {
  kDyn,
  kNull,
  kBool,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kTimestamp,
  kDuration,
  kList,   // one parameter: the element type
  kMap,    // two parameters: key and value
  kType,   // a type value; one parameter (the type it denotes) or none
  kParam,  // a type parameter of a generic overload, or an inferred unknown
  kError,  // the type of an expression that failed to check
};

class Type {
 public:
  Type() = default;  // dyn

  static Type Dyn() { return Type(Kind::kDyn); }
  static Type Null() { return Type(Kind::kNull); }
  static Type Bool() { return Type(Kind::kBool); }
  static Type Int() { return Type(Kind::kInt); }
  static Type Uint() { return Type(Kind::kUint); }
  static Type Double() { return Type(Kind::kDouble); }
  static Type String() { return Type(Kind::kString); }
  static Type Bytes() { return Type(Kind::kBytes); }
  static Type Timestamp() { return Type(Kind::kTimestamp); }
  static Type Duration() { return Type(Kind::kDuration); }
  static Type List(Type elem);
  static Type Map(Type key, Type value);
  // The type of a type value: TypeOf(Int()) is "type(int)"; TypeOf() alone
  // is "type".
  static Type TypeOf(Type of);
  static Type TypeOf() { return Type(Kind::kType); }
  static Type Param(std::string name);
  static Type Error() { return Type(Kind::kError); }

  Kind kind() const { return kind_; }
  const std::vector<Type>& params() const { return params_; }
  // The name of a type parameter.
  const std::string& param_name() const { return name_; }

  bool IsDyn() const { return kind_ == Kind::kDyn; }
  // Exactly bool: dyn is not.
  bool IsBool() const { return kind_ == Kind::kBool; }
  // The element type of a list, the key and value types of a map.
  const Type& elem() const { return params_[0]; }
  const Type& key() const { return params_[0]; }
  const Type& value() const { return params_[1]; }

  // The language's own name of the type.
  std::string Name() const;

  friend bool operator==(const Type& a, const Type& b);

 private:
  explicit Type(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::kDyn;
  std::vector<Type> params_;
  std::string name_;
};

}  // namespace qmhub::cel
