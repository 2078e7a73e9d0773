#pragma once

// What the stores that keep their domain values as storage records share:
// converting a batch before it is written, converting a page read back, and
// the cursor of the next page. Header-only.
//
//   auto records = BatchRecords<Row>("audit: StoreBatch", entries, toRecord);
//   if (!records) return Unexpected(records.error());
//   return backing->CreateBatch(ctx, Pointers(*records));

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/time.h"

namespace qmhub {

// The checks a paged store query makes of its bounds, each failure
// "<invalid>: ...": a non-negative limit, and since before until when both
// are set.
inline Status ValidatePageBounds(const Sentinel& invalid, int64_t limit, const Time& since,
                                 const Time& until) {
  if (limit < 0)
    return Unexpected(Errorf("{}: Limit must be non-negative, got {}", invalid, limit));
  if (!since.IsZero() && !until.IsZero() && !since.Before(until)) {
    return Unexpected(Errorf("{}: Since ({}) must be before Until ({})", invalid,
                             FormatDisplay(since), FormatDisplay(until)));
  }
  return Ok();
}

// The records of a batch write. Every item's Validate() runs first, then
// to_record on each in order, so that nothing is converted unless all are
// valid; the first failure of either is "<what> [<index>]: <error>".
template <class Record, class Item, class ToRecord>
Result<std::vector<Record>> BatchRecords(std::string_view what, const std::vector<Item>& items,
                                         ToRecord to_record) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto st = items[i].Validate(); !st) {
      return Unexpected(Errorf("{} [{}]: {}", what, i, st.error()));
    }
  }
  std::vector<Record> records;
  records.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto r = to_record(items[i]);
    if (!r) return Unexpected(Errorf("{} [{}]: {}", what, i, r.error()));
    records.push_back(std::move(*r));
  }
  return records;
}

// The address of each element, in order.
template <class T>
std::vector<const T*> Pointers(const std::vector<T>& items) {
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(&item);
  return out;
}

// The records read back as domain values, in order; the first failure of
// from_record is the result.
template <class Item, class Record, class FromRecord>
Result<std::vector<Item>> FromRecords(std::vector<Record>&& records, FromRecord from_record) {
  std::vector<Item> out;
  out.reserve(records.size());
  for (auto& r : records) {
    auto item = from_record(std::move(r));
    if (!item) return Unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// The cursor of the page after items, read with limit: the last one's ID
// when the page is full (more may follow), else empty.
template <class T>
std::string NextCursor(const std::vector<T>& items, int64_t limit) {
  if (!items.empty() && static_cast<int64_t>(items.size()) == limit) return items.back().ID;
  return {};
}

}  // namespace qmhub
