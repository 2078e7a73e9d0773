/*
 * Checks authenticated encryption through a round trip, changed input and wrong sizes, then checks
 * that the seeded generator repeats and spreads evenly. The two tests share no state.
 */
#include "kit/aes_gcm.h"

#include <gtest/gtest.h>

#include <array>

#include "kit/pcg.h"

namespace qmhub {
namespace {

TEST(AESGCMTest, SealOpenAndTamper) {
  std::array<uint8_t, 32> key{};
  key[0] = 7;
  std::array<uint8_t, 12> nonce{};
  nonce[11] = 1;
  auto sealed = SealAESGCM(key, nonce, "attack at dawn");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->size(), 14 + kGCMTagSize);
  EXPECT_EQ(*OpenAESGCM(key, nonce, *sealed), "attack at dawn");
  EXPECT_EQ(*OpenAESGCM(key, nonce, *SealAESGCM(key, nonce, "")), "");

  // Flips one bit in the first byte and then in the last; either change must fail authentication
  // as a whole, with no partial text returned.
  for (size_t at : {size_t{0}, sealed->size() - 1}) {
    std::string bad = *sealed;
    bad[at] ^= 0x40;
    auto r = OpenAESGCM(key, nonce, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrGCMAuth));
  }
  auto other = nonce;
  other[0] = 9;
  EXPECT_TRUE(Is(OpenAESGCM(key, other, *sealed).error(), kErrGCMAuth));
  EXPECT_TRUE(Is(OpenAESGCM(key, nonce, "short").error(), kErrGCMAuth));

  std::array<uint8_t, 16> short_key{};
  EXPECT_EQ(SealAESGCM(short_key, nonce, "x").error().message(), "aes cipher: invalid key size 16");
  std::string out(3, '\0');
  EXPECT_FALSE(SealAESGCM(key, nonce, "x", out));  // wrong output size
}

TEST(PcgTest, SeededSequencesRepeatAndSpreadOverTheUnitInterval) {
  Pcg a(1, 2), b(1, 2), c(1, 3);
  EXPECT_EQ(a.Uint64(), b.Uint64());
  EXPECT_NE(a.Uint64(), c.Uint64());
  int below_half = 0;
  for (int i = 0; i < 10000; ++i) {
    double x = a.Float64();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
    below_half += x < 0.5 ? 1 : 0;
  }
  // Of 10000 draws about 5000 should fall below 0.5, with a standard deviation of 50, so the band
  // is six deviations wide on either side.
  EXPECT_GT(below_half, 4700);
  EXPECT_LT(below_half, 5300);
}

}  // namespace
}  // namespace qmhub
