/*
 * Checks that errors keep their causes through wrapping, joining and formatting, and that a cause
 * is found by the identity of its sentinel.
 */
#include "kit/error.h"

#include <gtest/gtest.h>

namespace qmhub {
namespace {

inline const Sentinel kErrA{"test: a"};
inline const Sentinel kErrB{"test: a"};  // same text, different identity

TEST(ErrorTest, IsWalksWrapsAndJoinsByIdentity) {
  Error wrapped = Wrap(Wrap(kErrA, "inner"), "outer");
  EXPECT_EQ(wrapped.message(), "outer: inner: test: a");
  EXPECT_TRUE(Is(wrapped, kErrA));
  EXPECT_FALSE(Is(wrapped, kErrB)) << "identity, not text";

  // The empty error adds neither text nor a blank line, and Is searches each joined branch.
  Error joined = Join({Error("plain"), Error(), Wrap(kErrB, "x")});
  EXPECT_EQ(joined.message(), "plain\nx: test: a");
  EXPECT_TRUE(Is(joined, kErrB));
  EXPECT_FALSE(Is(joined, kErrA));
  EXPECT_TRUE(Join({}).empty());
}

TEST(ErrorTest, ErrorfKeepsErrorArgumentsAsCauses) {
  Error cause = Wrap(kErrA, "state: CreateEvent");
  Error e = Errorf("config: {} ({})", cause, 3);
  EXPECT_EQ(e.message(), "config: state: CreateEvent: test: a (3)");
  EXPECT_TRUE(Is(e, kErrA));
  EXPECT_FALSE(Is(Errorf("plain {}", 1), kErrA));
  Status st = Unexpected(e);
  EXPECT_TRUE(Is(st, kErrA));
  // A successful status matches no sentinel, so Is may be called without checking it first.
  EXPECT_FALSE(Is(Ok(), kErrA));
}

}  // namespace
}  // namespace qmhub
