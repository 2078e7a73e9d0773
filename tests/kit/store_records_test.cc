/*
 * Checks the helpers that turn a batch of items into rows and back, pick the cursor for the next
 * page and vet a page query. Item brings the ID and Validate that the batch code relies on, and
 * Converter maps it to a Row. Failures are compared by full message, so the prefix and the index
 * in it are part of the contract.
 */
#include "kit/store_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmhub {
namespace {

struct Item {
  std::string ID;
  int value = 0;
  Status Validate() const {
    if (ID.empty()) return Unexpected(Error("id is required"));
    return Ok();
  }
};

struct Row {
  std::string ID;
  std::string text;
};

// Converting fails for negative values; the calls are counted so that the
// tests can see that nothing converts before all items are valid.
struct Converter {
  // Points at the test's counter, so a copied Converter still adds to the same count.
  int* calls;
  Result<Row> operator()(const Item& it) const {
    ++*calls;
    if (it.value < 0) return Unexpected(Error("negative value"));
    return Row{it.ID, std::to_string(it.value)};
  }
};

TEST(StoreRecordsTest, BatchRecordsValidatesAllBeforeConverting) {
  int calls = 0;
  auto rows = BatchRecords<Row>("things: StoreBatch", std::vector<Item>{{"a", 1}, {"b", 2}},
                                Converter{&calls});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].text, "2");

  calls = 0;
  // Item 0 would fail conversion and item 1 fails validation. The error names [1], a zero-based
  // index, which shows that the whole batch is validated first.
  auto invalid = BatchRecords<Row>("things: StoreBatch", std::vector<Item>{{"a", -1}, {"", 2}},
                                   Converter{&calls});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "things: StoreBatch [1]: id is required");
  EXPECT_EQ(calls, 0);

  auto unconvertible = BatchRecords<Row>("things: StoreBatch",
                                         std::vector<Item>{{"a", 1}, {"b", -2}}, Converter{&calls});
  ASSERT_FALSE(unconvertible);
  EXPECT_EQ(unconvertible.error().message(), "things: StoreBatch [1]: negative value");
}

TEST(StoreRecordsTest, PointersFromRecordsAndNextCursor) {
  std::vector<Row> rows = {{"a", "1"}, {"b", "x"}, {"c", "3"}};
  auto ptrs = Pointers(rows);
  ASSERT_EQ(ptrs.size(), 3u);
  // The pointers refer to the vector's own elements, so they last only while rows is neither
  // resized nor destroyed.
  EXPECT_EQ(ptrs[2], &rows[2]);

  auto toItem = [](Row&& r) -> Result<Item> {
    if (r.text == "x") return Unexpected(Error("bad row " + r.ID));
    return Item{std::move(r.ID), std::stoi(r.text)};
  };
  // Hands over a copy, since toItem takes each row as an rvalue and may move its ID out.
  auto bad = FromRecords<Item>(std::vector<Row>(rows), toItem);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad row b");
  auto items = FromRecords<Item>(std::vector<Row>{{"a", "1"}, {"c", "3"}}, toItem);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->back().value, 3);

  EXPECT_EQ(NextCursor(*items, 2), "c");  // a full page: there may be more
  EXPECT_EQ(NextCursor(*items, 3), "");
  // Zero items equal a limit of 0, yet there is no last ID to return.
  EXPECT_EQ(NextCursor(std::vector<Item>{}, 0), "");
}

TEST(StoreRecordsTest, ValidatePageBounds) {
  const Sentinel invalid{"things: invalid query"};
  const Time t1 = Time::FromUnix(100);
  const Time t2 = Time::FromUnix(200);
  EXPECT_TRUE(ValidatePageBounds(invalid, 0, Time(), Time()));
  EXPECT_TRUE(ValidatePageBounds(invalid, 10, t1, t2));
  EXPECT_TRUE(ValidatePageBounds(invalid, 10, t2, Time()));  // one bound alone is fine

  Status negative = ValidatePageBounds(invalid, -1, t1, t2);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(),
            "things: invalid query: Limit must be non-negative, got -1");
  EXPECT_TRUE(Is(negative.error(), invalid));

  // Equal bounds are refused as well: Since must be strictly earlier than Until.
  Status reversed = ValidatePageBounds(invalid, 0, t2, t2);
  ASSERT_FALSE(reversed);
  EXPECT_TRUE(Is(reversed.error(), invalid));
  EXPECT_EQ(reversed.error().message(), "things: invalid query: Since (" + FormatDisplay(t2) +
                                            ") must be before Until (" + FormatDisplay(t2) + ")");
}

}  // namespace
}  // namespace qmhub
