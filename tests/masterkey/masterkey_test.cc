/*
 * Checks how a 32-byte master key is loaded, printed, copied and erased. A source string, made of
 * a scheme, a colon and the rest, goes through Resolve, which yields a Key or an error; the
 * accepted cases are compared by fingerprint, so no key bytes need to be printed. The fixture
 * gives each test its own scratch directory and removes the environment variables it set, because
 * env: and file: sources read process-wide state. Refusals are matched against their exact message
 * and then searched for pieces of the material. The value tests build keys directly with FromBytes
 * and need no fixture.
 */
#include "masterkey/masterkey.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "kit/files.h"

namespace qmhub::masterkey {
namespace {

// Bytes 0x00..0x1f, and bytes 0xe0..0xff whose base64 uses "+" and "/" (or
// "-" and "_" in the URL alphabet).
constexpr char kHexKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Expected for hex, upper-case hex and raw-file forms alike, since they carry the same 32 bytes. A
// fingerprint is printed as 16 hex digits, that is 8 bytes.
constexpr char kHexKeyFP[] = "630dcd2966c43366";
constexpr char kHighStd[] = "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8=";
constexpr char kHighURL[] = "4OHi4-Tl5ufo6err7O3u7_Dx8vP09fb3-Pn6-_z9_v8=";
constexpr char kHighFP[] = "9432c1a7d343fcfa";

// Built byte by byte because the first byte is NUL: constructing the string from a plain literal
// would stop there and give an empty string.
std::string low32() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += static_cast<char>(i);
  return s;
}

// Makes a message for either state and reads error() only when there is no key. A key is shown
// through String(), which gives its fingerprint, so a failing test does not log key bytes.
std::string errorText(const Result<Key>& r) {
  return r ? "<ok: " + r->String() + ">" : r.error().message();
}

class MasterKeyTest : public ::testing::Test {
 protected:
  // The process id and test name keep test processes that run at the same time apart. The
  // directory is deleted before it is created, so files left by an earlier run that had the same
  // id cannot affect the result.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("masterkey_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    for (const auto& name : env_) ::unsetenv(name.c_str());
  }

  // Returns the full path, ready to be appended to "file:". It uses EXPECT_TRUE because the ASSERT
  // macros return without a value and so cannot be used in a function that returns a string.
  std::string file(const std::string& name, std::string_view content) {
    std::string path = (dir_ / name).string();
    EXPECT_TRUE(WriteFile(path, content, 0600));
    return path;
  }
  void setEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // Remembered so that TearDown can unset it; a variable set by calling setenv directly would
    // stay visible to later tests in the same process.
    env_.push_back(name);
  }

  std::filesystem::path dir_;
  std::vector<std::string> env_;
};

TEST_F(MasterKeyTest, AcceptedSources) {
  setEnv("QMHUB_MK_TEST_HEX", kHexKey);
  setEnv("QMHUB_MK_TEST_B64", std::string("\n  ") + kHighStd + "\t");
  const std::string hex_file = file("hex", std::string(kHexKey) + "\n");  // 65 bytes: decoded
  // A file of exactly 32 bytes is taken as the key itself, so its control characters, including
  // the newline at 0x0a, must survive untouched.
  const std::string raw_file = file("raw", low32());
  const std::string b64_file = file("b64", std::string("\r\n") + kHighURL + "\r\n");

  std::string high_raw_std = kHighStd;
  high_raw_std.pop_back();  // 43 characters, no padding
  std::string high_raw_url = kHighURL;
  high_raw_url.pop_back();
  std::string upper_hex = kHexKey;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The line break sits inside the text, after 20 characters, so trimming the two ends would not
  // be enough to make this decode.
  std::string wrapped_b64 = std::string(kHighStd).insert(20, "\n");

  struct Case {
    std::string source;
    std::string fingerprint;
  };
  const std::vector<Case> cases = {
      {std::string("inline:") + kHexKey, kHexKeyFP},
      {"inline:" + upper_hex, kHexKeyFP},
      {std::string("inline:") + kHighStd, kHighFP},
      {"inline:" + high_raw_std, kHighFP},
      {std::string("inline:") + kHighURL, kHighFP},
      {"inline:" + high_raw_url, kHighFP},
      {"inline:" + wrapped_b64, kHighFP},
      // Unicode white space (U+00A0, U+3000) around the material is stripped.
      {"inline:\u00a0" + std::string(kHexKey) + "\u3000", kHexKeyFP},
      {"env:QMHUB_MK_TEST_HEX", kHexKeyFP},
      {"env:QMHUB_MK_TEST_B64", kHighFP},
      {"file:" + hex_file, kHexKeyFP},
      {"file:" + raw_file, kHexKeyFP},
      {"file:" + b64_file, kHighFP},
  };
  for (const auto& c : cases) {
    auto key = Resolve(c.source);
    // Must be an ASSERT: the lines below dereference the result, which holds no key after a
    // failure.
    ASSERT_TRUE(key) << c.source << ": " << errorText(key);
    EXPECT_EQ(key->Fingerprint(), c.fingerprint) << c.source;
    EXPECT_FALSE(key->IsZero());
  }
}

// Length is decided before any decoding or trimming. The file holds 31 letters and a newline, 32
// bytes in total, and the newline counts as key material; trimming it would leave 31 bytes, which
// FromBytes refuses.
TEST_F(MasterKeyTest, ThirtyTwoByteFileIsTheRawKeyEvenWhenText) {
  const std::string text = std::string(31, 'a') + "\n";
  auto key = Resolve("file:" + file("text32", text));
  ASSERT_TRUE(key) << errorText(key);
  EXPECT_EQ(*key, *FromBytes(text));
}

TEST_F(MasterKeyTest, RefusedSourcesNeverShowTheMaterial) {
  setEnv("QMHUB_MK_TEST_EMPTY", "");
  setEnv("QMHUB_MK_TEST_SPACES", "   ");
  // Well-formed hex but too short: 32 digits make 16 bytes.
  setEnv("QMHUB_MK_TEST_SHORT", "00112233445566778899aabbccddeeff");
  ::unsetenv("QMHUB_MK_TEST_UNSET");
  const std::string missing = (dir_ / "missing").string();
  // The encoded text is 28 characters plus a newline, 29 bytes. Fixtures meant to be decoded must
  // not be 32 bytes long, or they would be accepted as raw keys.
  const std::string short_b64_file = file("short", "c2XqmyI9HObcqN3tYFDfrtomfH==\n");  // 19 bytes
  const std::string junk_file = file("junk", "  s3cr3t-k3y-m@terial!  \n");
  const std::string directory = dir_.string();

  const std::string p = "masterkey: invalid master key: ";
  struct Case {
    std::string source;
    std::string want;
    std::vector<std::string> secrets;  // must not appear in the message
  };
  // The scheme is what precedes the first colon and is matched exactly, so upper case or a leading
  // space makes it unknown, and an empty one counts as missing. Hex is tried before base64. Adding
  // one digit to the 64 gives 65, an odd count that is not hex and a length base64 cannot have
  // either, so the material is called invalid; adding two gives 66 digits, which is valid hex for
  // 33 bytes and gets the length message instead.
  const std::vector<Case> cases = {
      {"", p + "master key source is required", {}},
      {"deadbeef",
       p + "master key source is missing its scheme (expected env:, file:, or inline:)",
       {"deadbeef"}},
      {":" + std::string(kHexKey),
       p + "master key source is missing its scheme (expected env:, file:, or inline:)",
       {kHexKey}},
      {"aws-kms:arn:aws:kms:key/1234",
       p + "master key scheme \"aws-kms\" is v2.x+ (cloud KMS); v1.0 supports env, file, inline "
           "schemes",
       {"arn:aws"}},
      {"gcp-kms:projects/x",
       p + "master key scheme \"gcp-kms\" is v2.x+ (cloud KMS); v1.0 supports env, file, inline "
           "schemes",
       {"projects/x"}},
      {"azure-kv:vault",
       p + "master key scheme \"azure-kv\" is v2.x+ (cloud KMS); v1.0 supports env, file, inline "
           "schemes",
       {}},
      {"INLINE:" + std::string(kHexKey),
       p + "unknown master key scheme \"INLINE\" (expected env:, file:, or inline:)",
       {kHexKey}},
      {" inline:" + std::string(kHighStd),
       p + "unknown master key scheme \" inline\" (expected env:, file:, or inline:)",
       {kHighStd}},
      {"env:", p + "env: scheme requires a variable name", {}},
      {"env:QMHUB_MK_TEST_UNSET", p + "env var \"QMHUB_MK_TEST_UNSET\" is not set", {}},
      {"env:QMHUB_MK_TEST_EMPTY", p + "env var \"QMHUB_MK_TEST_EMPTY\" is empty", {}},
      {"env:QMHUB_MK_TEST_SPACES",
       p + "env:QMHUB_MK_TEST_SPACES: master key material is empty",
       {}},
      {"env:QMHUB_MK_TEST_SHORT",
       p + "env:QMHUB_MK_TEST_SHORT: hex-encoded key is 16 bytes, want 32",
       {"00112233445566778899aabbccddeeff"}},
      {"file:", p + "file: scheme requires a path", {}},
      {"file:" + missing, p + "master key file \"" + missing + "\" does not exist", {}},
      {"file:" + directory,
       p + "read master key file \"" + directory + "\": read " + directory + ": is a directory",
       {}},
      {"file:" + short_b64_file,
       p + "file:" + short_b64_file + ": base64-encoded key is 19 bytes, want 32",
       {"c2XqmyI9HObcqN3tYFDfrtomfH", "secret-key-material"}},
      {"file:" + junk_file,
       p + "file:" + junk_file + ": master key material is not valid hex or base64",
       {"s3cr3t", "m@terial"}},
      {"inline:", p + "inline: master key material is empty", {}},
      {"inline: \n\t", p + "inline: master key material is empty", {}},
      // 32 hex digits are valid base64 too, but hex decides alone.
      {"inline:00112233445566778899aabbccddeeff",
       p + "inline: hex-encoded key is 16 bytes, want 32",
       {"00112233445566778899aabbccddeeff"}},
      {std::string("inline:") + kHexKey + "0",
       p + "inline: master key material is not valid hex or base64",
       {kHexKey}},
      {std::string("inline:") + kHexKey + "00",
       p + "inline: hex-encoded key is 33 bytes, want 32",
       {kHexKey}},
      {"inline:c2XqmyI9HObcqN3tYFDfrtomfH==",
       p + "inline: base64-encoded key is 19 bytes, want 32",
       {"c2XqmyI9HObcqN3tYFDfrtomfH"}},
      {"inline:hunter2-is-not-a-key!",
       p + "inline: master key material is not valid hex or base64",
       {"hunter2"}},
  };
  for (const auto& c : cases) {
    auto key = Resolve(c.source);
    // The streamed text is evaluated only when the assertion fails, which is when a key exists to
    // be dereferenced.
    ASSERT_FALSE(key) << c.source << " resolved to " << key->String();
    EXPECT_TRUE(Is(key.error(), kErrInvalidMasterKey)) << c.source;
    const std::string& text = key.error().message();
    EXPECT_EQ(text, c.want) << c.source;
    for (const auto& secret : c.secrets) {
      // Looks redundant after the exact comparison, but it still catches material that somebody
      // copies into the expected text by mistake.
      EXPECT_EQ(text.find(secret), std::string::npos) << c.source << " leaks " << secret;
    }
  }
}

// FromBytes does no decoding or trimming: 64 bytes are refused even though that is the length of a
// key written in hex. The message may state the length received but not the content.
TEST(MasterKeyValueTest, FromBytesCopiesExactly32Bytes) {
  for (size_t n : {0u, 16u, 31u, 33u, 64u}) {
    auto key = FromBytes(std::string(n, 'k'));
    ASSERT_FALSE(key);
    EXPECT_TRUE(Is(key.error(), kErrInvalidMasterKey));
    EXPECT_EQ(key.error().message(),
              "masterkey: invalid master key: master key must be 32 bytes, "
              "got " +
                  std::to_string(n));
  }
  std::string raw = low32();
  auto key = FromBytes(raw);
  ASSERT_TRUE(key);
  raw[0] = 'x';  // the key holds its own copy
  auto bytes = key->Bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), low32());
  bytes[1] = 0x7f;  // and Bytes hands out a copy
  EXPECT_EQ(key->Bytes()[1], 1);
  EXPECT_EQ(key->Fingerprint(), kHexKeyFP);
  auto fp = key->FingerprintBytes();
  // The first and last of the 8 fingerprint bytes must match the first and last digit pairs of the
  // printed form, 63 and 66.
  EXPECT_EQ(fp[0], 0x63);
  EXPECT_EQ(fp[7], 0x66);
}

// Format, gtest's printer and the stream operator must agree with String(), because a path that
// fell back to a generic byte dump would expose the key in logs or test output.
TEST(MasterKeyValueTest, PrintsOnlyItsFingerprint) {
  auto key = *FromBytes(low32());
  EXPECT_EQ(key.String(), std::string("master-key(fp=") + kHexKeyFP + ")");
  EXPECT_EQ(fmt::format("{}", key), key.String());
  EXPECT_EQ(::testing::PrintToString(key), key.String());
  std::ostringstream os;
  os << key;
  EXPECT_EQ(os.str(), key.String());

  Key zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "master-key(fp=66687aadf862bd77)");
  EXPECT_FALSE(zero == key);
  Key copy = key;
  EXPECT_TRUE(copy == key);
}

TEST(MasterKeyValueTest, DestructionWipesTheBytes) {
  auto key = *FromBytes(std::string(32, '\x5a'));
  // Storage that outlives the object lets the bytes be inspected after the destructor has run.
  // alignas is needed because a plain byte array need not be aligned for a Key.
  alignas(Key) unsigned char storage[sizeof(Key)];
  Key* placed = new (storage) Key(key);
  // Proves the pattern is present before destruction; without this the final check could pass
  // without showing anything.
  ASSERT_NE(std::memchr(storage, 0x5a, sizeof storage), nullptr);
  placed->~Key();
  EXPECT_EQ(std::memchr(storage, 0x5a, sizeof storage), nullptr);
}

}  // namespace
}  // namespace qmhub::masterkey
