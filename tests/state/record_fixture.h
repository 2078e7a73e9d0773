#pragma once

// What the record tests of the store share on top of DialectStoreTest: a
// fixed clock and the checks every kind of record makes of its writes and
// listings.
//
//   class LeaseTest : public qmhub::state::testing::RecordStoreTest {};
//   TEST_P(LeaseTest, Case) { ok(store().CreateLease(ctx(), &l), l.ID); }
//   QMHUB_STORE_DIALECTS(LeaseTest);

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "state/store_fixture.h"

namespace qmhub::state::testing {

class RecordStoreTest : public DialectStoreTest {
 protected:
  // Millisecond times only: PostgreSQL keeps microseconds.
  static inline const Time kT0 = Time::Date(2024, 5, 1, 10, 0, 0);
  static Time at(int64_t ms) { return kT0 + ms * kMillisecond; }

  // A write that must succeed; `what` names the record in the failure.
  static void ok(const Status& st, std::string_view what) {
    ASSERT_TRUE(st) << what << ": " << st.error().message();
  }
  // A write that must fail with exactly `want`.
  static void fails(const Status& st, std::string_view want) {
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().message(), want);
  }
  // A write that must fail as a duplicate, with exactly `want`.
  static void failsDuplicate(const Status& st, std::string_view want) {
    ASSERT_FALSE(st) << want;
    EXPECT_TRUE(Is(st.error(), kErrDuplicateRecord));
    EXPECT_EQ(st.error().message(), want);
  }

  // The IDs of a listing in its order; a failed listing fails the test and
  // lists none.
  template <class T>
  static std::vector<std::string> ids(const Result<std::vector<T>>& list) {
    std::vector<std::string> out;
    EXPECT_TRUE(list.has_value()) << list.error().message();
    if (list) {
      for (const auto& r : *list) out.push_back(r.ID);
    }
    return out;
  }
};

}  // namespace qmhub::state::testing
