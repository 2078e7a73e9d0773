// GraphQL documents: a query and a schema (separated by a NUL byte) read,
// build and validate without crashing, and the verdict is the same when
// asked twice.

#include <string>

#include "fuzz/fuzz_input.h"
#include "graphql/graphql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  auto f = fuzz::Fields(fuzz::Text(data, std::min(size, fuzz::kMaxInput)), 2);
  auto q = graphql::ParseQuery(f[0]);
  auto sd = graphql::ParseSchema(f[1]);
  if (!sd) return 0;
  auto s = graphql::BuildSchema(*sd);
  if (!s || !q) return 0;
  auto a = graphql::Validate(*s, *q);
  auto b = graphql::Validate(*s, *q);
  if (a.has_value() != b.has_value()) __builtin_trap();
  if (!a && a.error().message() != b.error().message()) __builtin_trap();
  return 0;
}
