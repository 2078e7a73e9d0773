/*
 * Checks that a user seed text decodes to its raw bytes and public key, that the decoded seed can
 * sign, and that damaged or foreign text is refused. The two constants are one known pair shared
 * by the tests. Loading a credentials file must reach the same public key as parsing the seed text
 * directly.
 */
#include "nats/nkey.h"

#include <gtest/gtest.h>

#include "kit/files.h"
#include "kit/proc_testing.h"

namespace qmhub::nats {
namespace {

// Seed bytes 00 01 .. 1f; the expected forms were computed independently.
constexpr char kSeed[] = "SUAAAAICAMCAKBQHBAEQUCYMBUHA6EARCIJRIFIWC4MBSGQ3DQOR4H776Y";
constexpr char kPublic[] = "UAB2CB576PHBBPQ5ODORRZ2LYCMWPZGWGCN2KDK7DXOIMZASKUY3RLKK";

TEST(UserNKeyTest, SeedGivesItsPublicKey) {
  auto k = ParseUserSeed(kSeed);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->public_key, kPublic);
  // Index equals value in this seed, so a dropped or shifted byte shows at its own place.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(k->seed[i], i);
  auto sig = SignWithSeed(k->seed, "nonce");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
}

TEST(UserNKeyTest, RefusesWhatIsNoUserSeed) {
  std::string flipped = kSeed;
  // Choosing between 'A' and 'B' guarantees a change, and both are base32 letters, so the text
  // still decodes and fails on its checksum.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(ParseUserSeed(flipped).error().message(), "nats: nkey: seed checksum mismatch");
  EXPECT_FALSE(ParseUserSeed(kPublic));  // a public key, not a seed
  EXPECT_FALSE(ParseUserSeed("SU!!"));
}

TEST(UserNKeyTest, ReadsTheSeedBlockOfACredentialsFile) {
  qmhub::testing::TempDir dir;
  const std::string creds = std::string("-----BEGIN NATS USER JWT-----\n") +
                            "eyJ0eXAiOiJKV1QifQ.e30.c2ln\n" + "------END NATS USER JWT------\n\n" +
                            "-----BEGIN USER NKEY SEED-----\n" + kSeed + "\n" +
                            "------END USER NKEY SEED------\n";
  ASSERT_TRUE(WriteFile(dir / "user.creds", creds, 0600));
  auto k = LoadUserNKey(dir / "user.creds");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->public_key, kPublic);
  ASSERT_TRUE(WriteFile(dir / "empty.creds", "nothing here\n", 0600));
  EXPECT_FALSE(LoadUserNKey(dir / "empty.creds"));
  EXPECT_FALSE(LoadUserNKey(dir / "missing.creds"));
}

}  // namespace
}  // namespace qmhub::nats
