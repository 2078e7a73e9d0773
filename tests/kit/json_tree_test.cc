// Reading outside JSON into trees: member order, repeated names, and objects
// with very many members (a request body may carry a million of them).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kit/dynamic.h"
#include "kit/dynamic_json.h"
#include "kit/json.h"
#include "kit/json_value.h"

namespace qmhub {
namespace {

// {"k0":0,"k1":1,...} with n members; every step-th name repeats an earlier
// one, step - 1 places before it.
std::string manyMembers(size_t n, size_t step = 0) {
  std::string text = "{";
  text.reserve(n * 18);
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) text += ',';
    size_t name = step != 0 && i % step == step - 1 ? i + 1 - step : i;
    text += "\"k" + std::to_string(name) + "\":" + std::to_string(i);
  }
  text += '}';
  return text;
}

// The order and the repeated-name rule of the tree reader: the first place,
// the last value, at every depth and through escapes. The reference is the
// tree library's own member-by-member reading, which the readers used before
// and whose results stored records and answers rely on.
TEST(JsonTreeTest, MemberOrderAndRepeatedNames) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({})", R"({})"},
      {R"({"b":1,"a":2,"c":3})", R"({"b":1,"a":2,"c":3})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({"a":{"x":1},"b":0,"a":2})", R"({"a":2,"b":0})"},
      {R"({"a":1,"b":0,"a":{"y":[1,{"z":1,"z":2}]}})", R"({"a":{"y":[1,{"z":2}]},"b":0})"},
      {R"({"o":{"k":1,"j":0,"k":null}})", R"({"o":{"k":null,"j":0}})"},
      {R"({"\u0061":1,"a":2})", R"({"a":2})"},
      {R"({"":1,"ab":2,"":3,"ba":4})", R"({"":3,"ab":2,"ba":4})"},
      {"{\"\xc3\xa9\":1,\"e\":2,\"\\u00e9\":3}", "{\"\xc3\xa9\":3,\"e\":2}"},
      {R"([{"a":1,"a":2},{"a":3}])", R"([{"a":2},{"a":3}])"},
      {R"({"x":[],"y":{},"x":[1]})", R"({"x":[1],"y":{}})"},
      // Larger than the pair-by-pair check: names sorted for the search.
      {manyMembers(40, 7), ""},
      {manyMembers(1000, 3), ""},
      {manyMembers(1000), ""},
  };
  for (const auto& c : cases) {
    auto got = ParseJSON(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    std::string want = c.want;
    if (want.empty()) want = ToJSON(nlohmann::ordered_json::parse(c.in));
    EXPECT_EQ(ToJSON(*got), want) << c.in;
    EXPECT_EQ(*got, nlohmann::ordered_json::parse(c.in)) << c.in;

    auto strict = ParseStrictJSON(c.in);
    ASSERT_TRUE(strict.has_value()) << c.in << ": " << strict.error().message();
    EXPECT_EQ(ToJSON(*strict), want) << c.in;
    auto first = ParseFirstJSON(c.in + " trailing");
    ASSERT_TRUE(first.has_value()) << c.in;
    EXPECT_EQ(ToJSON(*first), want) << c.in;
  }

  // As values (maps sorted by name), the last value wins likewise.
  auto d = ParseDynamicJSON(R"({"b":1,"a":2,"b":{"c":3}})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(MarshalJSON(*d).value(), R"({"a":2,"b":{"c":3}})");
}

TEST(JsonTreeTest, StrictReadingRefusesWhatTheSystemReaderRepairs) {
  EXPECT_TRUE(ParseJSON("\"a\xff\""));
  EXPECT_FALSE(ParseStrictJSON("\"a\xff\""));
  EXPECT_FALSE(ParseStrictJSON(R"({"a":1} {})"));
  auto r = ParseStrictJSON(R"({"a":})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
}

// Every container of a tree read from text is allocated once at its final
// size, so reading a member never moves (and, the tree's members having
// const names, copies) those read before it. Strings holding brackets,
// commas and escaped quotes must not disturb the sizes.
bool reservedExactly(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    const auto& obj = *v.get_ptr<const nlohmann::ordered_json::object_t*>();
    if (obj.capacity() != obj.size()) return false;
  } else if (v.is_array()) {
    const auto& arr = *v.get_ptr<const nlohmann::ordered_json::array_t*>();
    if (arr.capacity() != arr.size()) return false;
  } else {
    return true;
  }
  for (const auto& child : v) {
    if (!reservedExactly(child)) return false;
  }
  return true;
}

TEST(JsonTreeTest, ContainersAreReservedAtTheirFinalSize) {
  const std::string cases[] = {
      R"({"a,b":"}{[,","c\\\"":[1,[],{},[[]]],"d":"\\\\","e":{"f":[" ] , ",{}]}})",
      R"([ [ 1 , 2 ] , { } , { "x" : [ ] } , "\"[" , -1.5e3, true, null ])",
      "[\"\xc3\xa9,\", {\"\\u00e9\": [1,2,3]}]",
      manyMembers(5000),
      "{}",
      "[]",
  };
  for (const auto& text : cases) {
    auto tree = ParseJSON(text);
    ASSERT_TRUE(tree.has_value()) << text << ": " << tree.error().message();
    EXPECT_TRUE(reservedExactly(*tree)) << text;
    EXPECT_EQ(*tree, nlohmann::ordered_json::parse(text)) << text;
  }
}

// Objects made from collected members, as DynamicToJSON makes them: keys
// whose plain forms agree fold like repeated names in a document.
TEST(JsonTreeTest, ObjectsFromMembersFoldRepeatedNames) {
  struct Case {
    Dynamic in;
    std::string want;
  };
  const Case cases[] = {
      {Dynamic::Map{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
      {Dynamic::FromMapping({{1, "int"}, {"x", 0}, {"1", "text"}}), R"({"1":"text","x":0})"},
      {Dynamic::FromMapping({{true, 1}, {"true", 2}, {false, 3}}), R"({"true":2,"false":3})"},
      {Dynamic::FromMapping({}), R"({})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSON(DynamicToJSON(c.in)), c.want) << c.want;
  }

  JsonMembers members;
  for (int i = 0; i < 30; ++i) members.emplace_back("m" + std::to_string(i % 20), i);
  auto obj = JsonObjectOf(std::move(members));
  ASSERT_EQ(obj.size(), 20u);
  size_t at = 0;
  for (const auto& [k, v] : obj.items()) {
    EXPECT_EQ(k, "m" + std::to_string(at));
    EXPECT_EQ(v.get<int>(), at < 10 ? static_cast<int>(at) + 20 : static_cast<int>(at));
    ++at;
  }
}

// A million members, and shapes whose member-by-member reading searched or
// copied everything read so far for each member. Each read here takes well
// under a second; reading member by member took more than ten minutes for
// the first. The bound only keeps a relapse from passing unseen.
TEST(JsonTreeTest, LargeObjectsReadInLinearTime) {
  std::string deep;  // {"a":{"a":{...},"b":1},"b":1}: each level has two members
  constexpr int kDepth = 5000;
  for (int i = 0; i < kDepth; ++i) deep += R"({"a":)";
  deep += "0";
  for (int i = 0; i < kDepth; ++i) deep += R"(,"b":1})";
  std::string prefixed = "{";  // long names that differ only at their end
  const std::string prefix(200, 'p');
  for (int i = 0; i < 100'000; ++i) {
    if (i != 0) prefixed += ',';
    prefixed += "\"" + prefix + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  }
  prefixed += '}';

  struct Case {
    std::string name;
    std::string text;
    size_t members;  // of the top object
  };
  const Case cases[] = {
      {"1e6 members", manyMembers(1'000'000), 1'000'000},
      {"1e6 members, every 4th repeated", manyMembers(1'000'000, 4), 750'000},
      {"two members per level", deep, 2},
      {"long shared prefixes", prefixed, 100'000},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto tree = ParseJSON(c.text);
    ASSERT_TRUE(tree.has_value()) << c.name << ": " << tree.error().message();
    ASSERT_TRUE(tree->is_object()) << c.name;
    EXPECT_EQ(tree->size(), c.members) << c.name;
    // Written back, and through the value form and back to a tree.
    std::string text = ToJSON(*tree);
    EXPECT_FALSE(text.empty());
    if (c.members == 1'000'000) {
      EXPECT_EQ(text, c.text) << c.name;
      auto d = ParseDynamicJSON(c.text);
      ASSERT_TRUE(d.has_value()) << c.name;
      EXPECT_EQ(DynamicToJSON(*d).size(), c.members);
      ASSERT_NE(d->Find("k999999"), nullptr);
      EXPECT_EQ(d->Find("k999999")->AsFloat(), 999999.0);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(60)) << c.name;
  }
}

}  // namespace
}  // namespace qmhub
