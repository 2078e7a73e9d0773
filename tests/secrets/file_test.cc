/*
 * Exercises the sealed secrets file at two levels: the functions that encode, decode and
 * atomically replace the envelope, and the backend that keeps a whole store inside one such file.
 * The backend tests share a fixture with a temporary directory, an in-memory log and a clock that
 * stands still until a test moves it. They build a backend, start it, send requests, then check
 * the answers and often the decrypted file too. Start takes a lock beside the file, so a test must
 * stop or destroy one backend before another can open the same path. Most refusals are compared by
 * full message, so rewording an error breaks tests here.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "kit/files.h"
#include "kit/result_testing.h"
#include "kit/proc_testing.h"
#include "secrets/file/backend.h"
#include "secrets/file/envelope.h"
#include "secrets/rest.h"
#include "secrets/vault/ops.h"
#include "kit/text.h"

namespace qmhub::secrets::file {
namespace {

using qmhub::testing::errText;
using qmhub::testing::TempDir;

// 64 hex digits, that is 32 key bytes.
constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Differs from kKeyHex in the first byte only and is just as well formed, so a refusal with it
// comes from comparing keys and not from parsing one.
constexpr char kOtherKeyHex[] = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Dereferences the result of Resolve unchecked, so hex must be a key it accepts; tests of bad keys
// go through NewBackend instead.
masterkey::Key key(const char* hex = kKeyHex) {
  return *masterkey::Resolve(std::string("inline:") + hex);
}

// ---- the envelope ----

TEST(EnvelopeTest, LayoutAndFreshNonce) {
  // This document is 26 bytes long, so with the 16-byte tag n is 42 and the whole envelope is 83
  // bytes. Offsets: magic 0, format version 16, key fingerprint 17, nonce 25, length 37,
  // ciphertext with its tag from 41.
  const std::string doc = R"({"version":1,"secrets":{}})";
  auto a = encode(doc, key());
  auto b = encode(doc, key());
  ASSERT_TRUE(a) << errText(a);
  ASSERT_TRUE(b);
  const size_t n = doc.size() + 16;
  ASSERT_EQ(a->size(), 41 + n);
  // The explicit length keeps the three trailing NUL bytes, which pad the 13 characters of the
  // magic to 16; without it the string would end at the first NUL.
  EXPECT_EQ(a->substr(0, 16), std::string("QMHUB-SECRETS\0\0\0", 16));
  EXPECT_EQ((*a)[16], '\x01');
  // The stored fingerprint is the first 8 bytes of SHA-256 over the raw key bytes, not over their
  // hex text.
  auto raw = key().Bytes();
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(raw.data(), raw.size(), sum);
  EXPECT_EQ(a->substr(17, 8), std::string(reinterpret_cast<char*>(sum), 8));
  // The length is big-endian and counts the tag: 42 is stored as 0, 0, 0, 42. This form of the
  // check holds only while n fits in the last byte.
  EXPECT_EQ(a->substr(37, 4), std::string({'\0', '\0', '\0', static_cast<char>(n)}));
  // Equal up to the nonce, different from it on.
  EXPECT_EQ(a->substr(0, 25), b->substr(0, 25));
  EXPECT_NE(a->substr(25, 12), b->substr(25, 12));
  // Document and key are the same in both, so it is the nonce that makes the ciphertexts differ; a
  // repeated nonce would make them equal.
  EXPECT_NE(a->substr(41), b->substr(41));
  auto plain = decode(*a, key());
  ASSERT_TRUE(plain) << errText(plain);
  EXPECT_EQ(*plain, doc);
}

TEST(EnvelopeTest, Refusals) {
  // 13 bytes of document give an envelope of 41 + 13 + 16 = 70 bytes. Each case below changes one
  // thing in a copy of it, so the error can be traced to that one check.
  const std::string good = *encode(R"({"version":1})", key());
  auto with = [&](size_t at, char byte) {
    std::string s = good;
    s[at] = byte;
    return s;
  };
  auto flip = [&](size_t at) { return with(at, static_cast<char>(good[at] ^ 0x01)); };
  // A bare header whose length field says 0. The length then agrees with the bytes present, so the
  // refusal has to come from decryption, which finds no tag.
  std::string empty_sealed = good.substr(0, 41);
  empty_sealed.replace(37, 4, std::string(4, '\0'));
  struct Case {
    const char* name;
    std::string data;
    const Sentinel* want;
    std::string text;  // a prefix of the message, or empty
  };
  // Offset 14 lies in the zero padding of the magic, 16 is the version byte, 30 is inside the
  // nonce and 45 is the fifth ciphertext byte. The truncated case loses 3 of 70 bytes, so its
  // header says 29 while 26 remain.
  const Case cases[] = {
      {"0 bytes", "", &kErrEnvelopeTooShort,
       "secrets: invalid backend: file: envelope is too short (have 0 bytes, need at least 41)"},
      {"40 bytes", good.substr(0, 40), &kErrEnvelopeTooShort,
       "secrets: invalid backend: file: envelope is too short (have 40 bytes, need at least 41)"},
      {"padding", with(14, 'X'), &kErrEnvelopeMagic,
       "secrets: invalid backend: file: envelope magic mismatch (not a QMHUB-SECRETS file)"},
      {"version 2", with(16, '\x02'), &kErrEnvelopeVersion,
       "secrets: invalid backend: file: envelope format version is unsupported (have 0x02, want "
       "0x01)"},
      {"truncated", good.substr(0, good.size() - 3), &kErrEnvelopeLength,
       fmt::format("secrets: invalid backend: file: envelope ciphertext length overflows the "
                   "available bytes (header says {}, {} remain)",
                   good.size() - 41, good.size() - 44)},
      {"sealed bit", flip(45), &kErrDecryptionFailed,
       "secrets: invalid backend: file: decryption failed (corrupted or tampered ciphertext): "},
      {"tag bit", flip(good.size() - 1), &kErrDecryptionFailed, ""},
      {"nonce bit", flip(30), &kErrDecryptionFailed, ""},
      {"no tag", empty_sealed, &kErrDecryptionFailed, ""},
  };
  for (const auto& c : cases) {
    auto r = decode(c.data, key());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
    // Each specific error must also match the general kErrInvalidBackend, so a caller can test for
    // either one.
    EXPECT_TRUE(Is(r.error(), kErrInvalidBackend)) << c.name;
    // An empty text is a prefix of any message, so those cases check the error kind alone.
    EXPECT_TRUE(r.error().message().starts_with(c.text)) << c.name << ": " << r.error().message();
  }
  // A wrong key would fail decryption as well. Getting the fingerprint error shows that the
  // comparison comes first, which lets the message tell a wrong key from a damaged file.
  auto other = decode(good, key(kOtherKeyHex));
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), kErrKeyFingerprint));
  EXPECT_EQ(other.error().message(),
            fmt::format("secrets: invalid backend: file: master key fingerprint mismatch (wrong key "
                        "or rotated key) (file fp={}, key fp={})",
                        key().Fingerprint(), key(kOtherKeyHex).Fingerprint()));
}

TEST(EnvelopeTest, FilePreparations) {
  TempDir dir;
  const std::string path = dir / "s.db";
  // The result carries a bool: false when there was no leftover to remove, true when one was
  // deleted. Finding none is not an error.
  EXPECT_FALSE(*cleanupStaleTemp(path));
  ASSERT_TRUE(WriteFile(path + ".tmp", "partial", 0600));
  EXPECT_TRUE(*cleanupStaleTemp(path));
  EXPECT_FALSE(FileExists(path + ".tmp"));

  const std::string deep = dir / "a/b/s.db";
  // Both missing levels, a and a/b, are created in one call, and the innermost is open to its
  // owner only.
  ASSERT_TRUE(ensureParentDir(deep));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A name without a directory part has no parent to create, and that counts as success.
  EXPECT_TRUE(ensureParentDir("bare-name.db"));

  // The temporary must be gone after a successful replace, otherwise the next start would take it
  // for the remains of a crash.
  ASSERT_TRUE(writeAtomic(path, "data"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(FileExists(path + ".tmp"));
}

// ---- the backend ----

class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store directory does not exist yet, so the first Start has to create it unless make is
    // told otherwise.
    path_ = dir_ / "store/secrets.db";
    log_ = *logging::New("info", "json", mem_);
  }

  // Builds a backend without starting it. It reads path_ at the time of the call, so a test can
  // repoint later backends by assigning path_. The clock reads now_ afresh on each call, so moving
  // now_ also affects backends that already exist; since it captures the fixture, a backend must
  // not outlive the test.
  std::unique_ptr<Backend> make(const char* key_hex = kKeyHex, bool ensure_dir = true) {
    auto b = NewBackend(Config{.Path = path_,
                               .MasterKeySource = std::string("inline:") + key_hex,
                               .Clock = [this] { return now_; },
                               .Logger = log_,
                               .EnsureParentDir = ensure_dir});
    EXPECT_TRUE(b) << errText(b);
    return b ? std::move(*b) : nullptr;
  }
  // A failed Start is reported but the backend is returned anyway, so later checks in the test may
  // fail as a consequence.
  std::unique_ptr<Backend> started() {
    auto b = make();
    auto st = b->Start(ctx_);
    EXPECT_TRUE(st) << errText(st);
    return b;
  }
  // With cas absent the write is unconditional. A value must equal the current version, and 0
  // means that the secret must not exist yet.
  Result<Secret> write(Backend& b, const std::string& path, DataMap data,
                       std::optional<uint64_t> cas = std::nullopt) {
    return b.WriteSecret(ctx_, {.Path = path, .Data = std::move(data), .CAS = cas});
  }

  TempDir dir_;
  std::string path_;
  // Shared with the logger, so a test can read what the backend logged, or clear it to look at one
  // start only.
  std::shared_ptr<logging::MemoryWriter> mem_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger log_;
  // A fixed start time lets tests spell out the stored timestamps, such as 2026-05-01T10:00:00Z.
  Time now_ = Time::Date(2026, 5, 1, 10, 0, 0);
  Context ctx_;
};

TEST_F(FileBackendTest, ConstructionChecks) {
  // The key here is unusable too, yet the error is about the path: required fields are checked
  // before the key is resolved.
  EXPECT_EQ(errText(NewBackend({.MasterKeySource = "inline:x"})),
            "secrets: invalid backend: file backend: Path is required");
  EXPECT_EQ(errText(NewBackend({.Path = "p"})),
            "secrets: invalid backend: file backend: MasterKeySource is required");
  auto bad = NewBackend({.Path = "p", .MasterKeySource = "inline:short"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrInvalidBackend));
  EXPECT_TRUE(Is(bad.error(), masterkey::kErrInvalidMasterKey));
  auto b = make();
  EXPECT_EQ(b->Name(), "file");
  EXPECT_EQ(b->Capabilities(),
            (std::vector<BackendCapability>{BackendCapability::kKV, BackendCapability::kList}));
  // Construction leaves the disk alone; the file appears only with Start.
  EXPECT_FALSE(FileExists(path_));
}

TEST_F(FileBackendTest, StartCreatesTheFile) {
  auto b = started();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string logs = mem_->Contents();
  EXPECT_NE(logs.find(R"("msg":"file backend: initializing empty store")"), std::string::npos);
  EXPECT_NE(logs.find(R"("key_fp":")" + key().Fingerprint() + "\""), std::string::npos) << logs;
  // The log may identify the key by its fingerprint but must not contain the key itself.
  EXPECT_EQ(logs.find(kKeyHex), std::string::npos);
  auto data = ReadFile(path_);
  ASSERT_TRUE(data);
  // An empty store is written out at once as a complete document, so a later start reads it like
  // one with entries.
  EXPECT_EQ(*decode(*data, key()), R"({"version":1,"secrets":{}})");
  EXPECT_TRUE(b->Health(ctx_));
  EXPECT_EQ(errText(b->Start(ctx_)), "secrets: invalid backend: file backend: already started");
}

// Follows one path through its versions: 1 is created, 2 overwrites it a minute later, a refused
// write changes nothing, 3 follows, and a delete starts the count again.
TEST_F(FileBackendTest, VersionsCASAndTimes) {
  auto b = started();
  auto v1 = write(*b, "p", {{"pw", "a"}}, 0);
  ASSERT_TRUE(v1) << errText(v1);
  EXPECT_EQ(v1->Version, 1u);
  EXPECT_EQ(v1->CreatedAt, now_);
  EXPECT_EQ(v1->UpdatedAt, now_);
  const Time first = now_;
  now_ = now_ + kMinute;
  auto v2 = write(*b, "p", {{"pw", "b"}});
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Version, 2u);
  EXPECT_EQ(v2->CreatedAt, first);
  EXPECT_EQ(v2->UpdatedAt, now_);
  // The secret is at version 2, so the "must not exist" condition fails. The refusal uses up no
  // number: the next accepted write becomes version 3.
  auto cas = write(*b, "p", {{"pw", "c"}}, 0);
  ASSERT_FALSE(cas);
  EXPECT_EQ(cas.error().message(),
            R"(secrets: invalid backend: CAS mismatch for "p" (expected version 0, current 2))");
  EXPECT_TRUE(write(*b, "p", {{"pw", "c"}}, 2));

  // A read without a version returns the current one.
  EXPECT_EQ(b->GetSecret(ctx_, {.Path = "p"})->Version, 3u);
  EXPECT_EQ(b->GetSecret(ctx_, {.Path = "p", .Version = 3})->Data->at("pw"), Dynamic("c"));
  auto old = b->GetSecret(ctx_, {.Path = "p", .Version = 5});
  ASSERT_FALSE(old);
  EXPECT_TRUE(Is(old.error(), kErrSecretNotFound));
  EXPECT_EQ(old.error().message(), R"(secrets: secret not found: "p" version 5 (current 3))");
  EXPECT_EQ(errText(b->GetSecret(ctx_, {.Path = "q"})), R"(secrets: secret not found: "q")");

  // For a delete, Version is a condition like CAS on a write: 1 against the current 3 is refused
  // and the secret stays.
  EXPECT_EQ(errText(b->DeleteSecret(ctx_, {.Path = "p", .Version = 1})),
            R"(secrets: invalid backend: CAS mismatch for delete "p" (expected version 1, current 3))");
  ASSERT_TRUE(b->DeleteSecret(ctx_, {.Path = "p"}));
  EXPECT_EQ(errText(b->DeleteSecret(ctx_, {.Path = "p"})), R"(secrets: secret not found: "p")");
  now_ = now_ + kMinute;
  auto again = write(*b, "p", {{"pw", "d"}});
  ASSERT_TRUE(again);
  // A deleted path leaves no history behind: its next write is version 1 with a new creation time,
  // although version 3 existed before.
  EXPECT_EQ(again->Version, 1u);
  EXPECT_EQ(again->CreatedAt, now_);
}

TEST_F(FileBackendTest, CopiesInAndOut) {
  auto b = started();
  WriteSecretRequest req{.Path = "p", .Data = DataMap{{"obj", Dynamic::Map{{"k", "v"}}}}};
  ASSERT_TRUE(b->WriteSecret(ctx_, req));
  // The change is made in a nested map on purpose, since a copy of the outer level alone could
  // still share the inner one. Neither the caller's request nor a returned secret may give access
  // to the stored value.
  req.Data->at("obj").AsMap()["k"] = "changed by caller";
  auto got = b->GetSecret(ctx_, {.Path = "p"});
  got->Data->at("obj").AsMap()["k"] = "changed by reader";
  EXPECT_EQ(b->GetSecret(ctx_, {.Path = "p"})->Data->at("obj").AsMap().at("k"), Dynamic("v"));
  // Metadata that was not given stays absent and does not turn into an empty map.
  EXPECT_FALSE(b->GetSecret(ctx_, {.Path = "p"})->Metadata.has_value());
}

TEST_F(FileBackendTest, Listing) {
  auto b = started();
  // Written out of order to show that the listing sorts by path.
  for (const char* p : {"c", "a", "b"}) ASSERT_TRUE(write(*b, p, {{"x", 1}}));
  auto page = b->ListSecrets(ctx_, {.Limit = 2});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Entries.size(), 2u);
  EXPECT_EQ(page->Entries[0].Path, "a");
  EXPECT_EQ(page->Entries[1].Path, "b");
  // NextCursor is the last path returned, and the next page starts strictly after it, so b is not
  // listed twice.
  EXPECT_EQ(page->NextCursor, "b");
  page = b->ListSecrets(ctx_, {.Limit = 2, .Cursor = "b"});
  ASSERT_EQ(page->Entries.size(), 1u);
  EXPECT_EQ(page->Entries[0].Path, "c");
  EXPECT_EQ(page->NextCursor, "");
  page = b->ListSecrets(ctx_, {.Limit = 3});
  EXPECT_EQ(page->Entries.size(), 3u);
  EXPECT_EQ(page->NextCursor, "");  // the walk reached the end
  // A cursor need not name an existing secret: the walk goes on at the first path after aa, which
  // is b. This keeps paging usable when the cursor's own entry is deleted between pages.
  page = b->ListSecrets(ctx_, {.Cursor = "aa"});
  ASSERT_EQ(page->Entries.size(), 2u);
  EXPECT_EQ(page->Entries[0].Path, "b");
  EXPECT_EQ(page->Entries[0].Version, 1u);
  EXPECT_EQ(b->ListSecrets(ctx_, {.Cursor = "z"})->Entries.size(), 0u);

  // The prefix is compared as text, not by path segment, so app also selects apple. The slash
  // sorts before the letter l, hence the order app, app/x, apple.
  for (const char* p : {"app", "app/x", "apple", "b/x"}) ASSERT_TRUE(write(*b, p, {}));
  page = b->ListSecrets(ctx_, {.Prefix = "app"});
  ASSERT_EQ(page->Entries.size(), 3u);
  EXPECT_EQ(page->Entries[2].Path, "apple");
  page = b->ListSecrets(ctx_, {.Prefix = "app", .Cursor = "a"});
  EXPECT_EQ(page->Entries.size(), 3u);  // a cursor before the prefix changes nothing
}

TEST_F(FileBackendTest, FailedWritesKeepMemoryAndFile) {
  auto b = started();
  ASSERT_TRUE(write(*b, "keep", {{"pw", "old"}}));
  const std::string before = *ReadFile(path_);
  // A directory in the temporary's place: the replace fails even for root.
  ASSERT_EQ(::mkdir((path_ + ".tmp").c_str(), 0700), 0);
  auto w = write(*b, "keep", {{"pw", "new"}});
  ASSERT_FALSE(w);
  // The server's own storage failed, not the request.
  EXPECT_TRUE(Is(w.error(), kErrBackendUnavailable)) << w.error().message();
  // The distinction decides the status a client sees: a storage failure must come out as 503 and
  // not as a mistake in the request.
  EXPECT_FALSE(Is(w.error(), kErrInvalidBackend)) << w.error().message();
  EXPECT_EQ(HTTPStatusOf(w.error()), 503);
  // A new entry whose save failed must not linger in memory, and a failed delete must leave the
  // old entry in place; the reads below check both.
  EXPECT_FALSE(write(*b, "fresh", {{"pw", "x"}}));
  EXPECT_FALSE(b->DeleteSecret(ctx_, {.Path = "keep"}));
  auto got = b->GetSecret(ctx_, {.Path = "keep"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, 1u);
  EXPECT_EQ(got->Data->at("pw"), Dynamic("old"));
  EXPECT_FALSE(b->GetSecret(ctx_, {.Path = "fresh"}));
  // Sealing takes a fresh nonce, so even an unchanged document would give other bytes if it were
  // written again. Equal bytes mean that the file was not replaced.
  EXPECT_EQ(*ReadFile(path_), before);

  ASSERT_EQ(::rmdir((path_ + ".tmp").c_str()), 0);
  ASSERT_TRUE(b->Stop(ctx_));  // one running backend per file
  auto again = make();
  ASSERT_TRUE(again->Start(ctx_));
  EXPECT_EQ(again->GetSecret(ctx_, {.Path = "keep"})->Data->at("pw"), Dynamic("old"));
}

TEST_F(FileBackendTest, StartRefusalsLeaveTheBackendNew) {
  // Leaves a good file on disk and frees its lock, so the cases below can overwrite the content
  // and start backends on it.
  ASSERT_TRUE(started()->Stop(ctx_));
  const std::string good = *ReadFile(path_);
  struct Case {
    const char* name;
    std::string content;
    const Sentinel* want;
  };
  std::string v2 = good;
  // Byte 16 is the envelope's format version, and byte 45 below lies within the ciphertext.
  v2[16] = '\x02';
  std::string bit = good;
  bit[45] ^= 1;
  const Case cases[] = {
      {"empty", "", &kErrEnvelopeTooShort},
      {"40 bytes", good.substr(0, 40), &kErrEnvelopeTooShort},
      {"version", v2, &kErrEnvelopeVersion},
      {"truncated", good.substr(0, good.size() - 1), &kErrEnvelopeLength},
      {"bit", bit, &kErrDecryptionFailed},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(path_, c.content, 0600));
    // Each case uses its own backend, destroyed at the end of the iteration without Stop, which
    // frees the lock for the next one.
    auto b = make();
    auto st = b->Start(ctx_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), *c.want)) << c.name << ": " << st.error().message();
    // After a refused start the backend reports itself as not started, not as broken or stopped.
    EXPECT_TRUE(Is(b->Health(ctx_), kErrBackendNotStarted)) << c.name;
    // Still new: a start with a good file succeeds.
    ASSERT_TRUE(WriteFile(path_, good, 0600));
    EXPECT_TRUE(b->Start(ctx_)) << c.name;
  }
  auto other = make(kOtherKeyHex);
  auto st = other->Start(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "secrets: invalid backend: file: master key fingerprint mismatch (wrong key or rotated key) "
      "(file fp=" + key().Fingerprint() + ", key fp=" + key(kOtherKeyHex).Fingerprint()))
      << st.error().message();

  // A document of another schema version.
  ASSERT_TRUE(WriteFile(path_, *encode(R"({"version":2,"secrets":{}})", key()), 0600));
  // The document has a version of its own, separate from the envelope's format byte: this file
  // decrypts properly and is refused only when its JSON is read.
  EXPECT_EQ(errText(make()->Start(ctx_)),
            "secrets: invalid backend: file backend: state schema version 2, want 1");
  // Again the envelope is valid and the content is not. The parser's own words follow the file
  // name, so only the part before them is compared.
  ASSERT_TRUE(WriteFile(path_, *encode("not json", key()), 0600));
  EXPECT_TRUE(errText(make()->Start(ctx_))
                  .starts_with("secrets: invalid backend: file backend: parse state \"" + path_));
  // Members in any order, unknown ones ignored, a null secrets map is empty.
  ASSERT_TRUE(WriteFile(path_, *encode(R"({"secrets":null,"x":1,"version":1})", key()), 0600));
  EXPECT_TRUE(make()->Start(ctx_));
}

TEST_F(FileBackendTest, LeftoverTempAndMissingDirectory) {
  ASSERT_TRUE(started()->Stop(ctx_));
  ASSERT_TRUE(WriteFile(path_ + ".tmp", "half", 0600));
  // Drops the messages of the first start, so the one found below must come from the start that
  // met the leftover.
  mem_->Clear();
  ASSERT_TRUE(make()->Start(ctx_));
  EXPECT_NE(mem_->Contents().find(
                "file backend: cleaned up leftover .tmp from previous crashed write"),
            std::string::npos);
  EXPECT_FALSE(FileExists(path_ + ".tmp"));

  path_ = dir_ / "missing/secrets.db";
  // With EnsureParentDir off, the missing directory is an error instead of being created.
  auto b = make(kKeyHex, false);
  auto st = b->Start(ctx_);
  ASSERT_FALSE(st);
  // The lock beside the file is the first thing the start touches.
  EXPECT_NE(st.error().message().find("open " + path_ + ".lock: No such file or directory"),
            std::string::npos)
      << st.error().message();
}

// Walks a backend through its states: new, running, stopped. Secret operations and Health answer
// "not started" both before Start and after Stop, while requests for unsupported capabilities get
// the same refusal in each state.
TEST_F(FileBackendTest, LifecycleAndCapabilityRefusals) {
  auto b = make();
  auto expectNotStarted = [&](const char* when) {
    EXPECT_EQ(errText(b->GetSecret(ctx_, {.Path = "p"})), "secrets: backend not started") << when;
    EXPECT_EQ(errText(write(*b, "p", {})), "secrets: backend not started") << when;
    EXPECT_EQ(errText(b->ListSecrets(ctx_, {})), "secrets: backend not started") << when;
    EXPECT_EQ(errText(b->DeleteSecret(ctx_, {.Path = "p"})), "secrets: backend not started")
        << when;
    EXPECT_EQ(errText(b->Health(ctx_)), "secrets: backend not started") << when;
  };
  auto expectRefusals = [&] {
    EXPECT_EQ(errText(b->IssueDynamicSecret(ctx_, {})),
              "secrets: invalid backend: file backend does not support capability dynamic");
    EXPECT_EQ(errText(b->RenewLease(ctx_, {})),
              "secrets: invalid backend: file backend does not support capability lease_renew");
    EXPECT_EQ(errText(b->RevokeLease(ctx_, {})),
              "secrets: invalid backend: file backend does not support capability lease_revoke");
  };
  expectNotStarted("before start");
  // The capability is checked before the state, otherwise this would report a backend that is not
  // started.
  expectRefusals();
  ASSERT_TRUE(b->Start(ctx_));
  expectRefusals();
  ASSERT_TRUE(b->Stop(ctx_));
  // A second Stop is harmless and succeeds.
  ASSERT_TRUE(b->Stop(ctx_));
  expectNotStarted("after stop");
  expectRefusals();
  EXPECT_EQ(errText(b->Start(ctx_)), "secrets: invalid backend: file backend: cannot Start after Stop");
  // Stop is final even for a backend that never ran: the Start after it fails.
  auto never = make();
  ASSERT_TRUE(never->Stop(ctx_));
  EXPECT_FALSE(never->Start(ctx_));
}

TEST_F(FileBackendTest, RestartInANewProcessReadsEverythingBack) {
  {
    auto b = started();
    ASSERT_TRUE(write(*b, "db/pw", {{"n", 5}, {"s", "<&>"}, {"l", Dynamic::List{true, nullptr}}}));
    // The extra half second checks that fractions of a second survive the trip through the file;
    // storing whole seconds would fail the child's time comparison.
    now_ = now_ + 1500 * kMillisecond;
    ASSERT_TRUE(write(*b, "db/pw", {{"n", 5}}));
    ASSERT_TRUE(b->WriteSecret(ctx_, {.Path = "other", .Metadata = StringMap{{"owner", "ops"}}}));
  }
  // now_ has moved on by 1.5 seconds since the first write, so that is taken off again to get the
  // creation time.
  const Time created = now_ - 1500 * kMillisecond;
  const Time updated = now_;
  // The inner scope above has destroyed its backend by now. One still alive would hold the lock
  // and the child's start would be refused.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto b = NewBackend(Config{.Path = path_, .MasterKeySource = std::string("inline:") + kKeyHex,
                               .Logger = logging::Logger::Discard()});
    // Test assertions made in the child would not reach the parent's results, so each failed check
    // gets its own exit code: 10 start, 11 version or times, 12 number, 13 the other secret, 14
    // count. Leaving through _exit keeps the child from running the fixture's cleanup on the
    // shared directory.
    int code = 0;
    if (!b || !(*b)->Start(Context{})) {
      code = 10;
    } else {
      auto s = (*b)->GetSecret(Context{}, {.Path = "db/pw"});
      auto o = (*b)->GetSecret(Context{}, {.Path = "other"});
      if (!s || s->Version != 2 || s->CreatedAt != created || s->UpdatedAt != updated) code = 11;
      else if (s->Data->at("n") != Dynamic(5.0)) code = 12;
      else if (!o || o->Version != 1 || o->Metadata->at("owner") != "ops" || o->Data) code = 13;
      else if ((*b)->ListSecrets(Context{}, {})->Entries.size() != 2) code = 14;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this must hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A path the Vault backend refuses is refused on write here too, with the
// same words; entries an earlier version stored under such a path still
// read, list and delete.
TEST_F(FileBackendTest, PathsTheVaultBackendRefusesAreRefusedOnWrite) {
  // The explicit length of 3 keeps the NUL byte inside the path; a plain literal would end before
  // it and leave the acceptable path a.
  const std::string bad[] = {"../sys",     "a/./b",   "a/..",      "a/\nb",
                             std::string("a\0b", 3), "a/\x01b", "a/b\x7f", "a/\tb"};
  const std::string earlier = "old/../entry";
  {
    // The file as an earlier version left it.
    ASSERT_TRUE(ensureParentDir(path_));
    // Sealed by hand, because the backend's own write would refuse this path.
    auto sealed = encode(R"({"version":1,"secrets":{")" + earlier +
                             R"(":{"data":{"pw":"x"},"version":1,"created_at":"2026-05-01T10:00:00Z",)"
                             R"("updated_at":"2026-05-01T10:00:00Z"}}})",
                         key());
    ASSERT_TRUE(sealed) << errText(sealed);
    ASSERT_TRUE(writeAtomic(path_, *sealed));
  }
  auto b = started();
  for (const std::string& p : bad) {
    SCOPED_TRACE(Quote(p));
    auto w = write(*b, p, {{"pw", "y"}});
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), kErrInvalidBackend));
    // The Vault route's words after each backend's own name.
    auto vault = vault::escapePath("kv: path", p);
    ASSERT_FALSE(vault);
    const std::string file_text = w.error().message();
    const std::string vault_text = vault.error().message();
    ASSERT_TRUE(file_text.starts_with("secrets: invalid backend: file backend: ")) << file_text;
    ASSERT_TRUE(vault_text.starts_with("secrets: invalid backend: vault: ")) << vault_text;
    // Comparing what follows each backend's prefix ties the two path checks together: new wording
    // or a new rule on one side must be matched on the other.
    EXPECT_EQ(file_text.substr(std::string_view("secrets: invalid backend: file backend: ").size()),
              vault_text.substr(std::string_view("secrets: invalid backend: vault: ").size()));
    // Reads do not apply the path rule, so a miss here means that the refused write stored
    // nothing.
    EXPECT_FALSE(b->GetSecret(ctx_, {.Path = p})) << "nothing stored";
  }
  EXPECT_EQ(errText(write(*b, "a/../b", {})),
            "secrets: invalid backend: file backend: kv: path: segment \"..\" is not allowed");
  // The message quotes the offending segment with its newline escaped, so a path cannot break the
  // line of an error or a log.
  EXPECT_EQ(errText(write(*b, "a/x\ny", {})),
            "secrets: invalid backend: file backend: kv: path: control character in \"x\\ny\"");

  auto old = b->GetSecret(ctx_, {.Path = earlier});
  ASSERT_TRUE(old) << errText(old);
  EXPECT_EQ(old->Data->at("pw"), Dynamic("x"));
  auto listed = b->ListSecrets(ctx_, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Entries.size(), 1u);
  EXPECT_EQ(listed->Entries[0].Path, earlier);
  EXPECT_TRUE(b->DeleteSecret(ctx_, {.Path = earlier}));
  // Only a segment that is exactly . or .. is refused, so b.c and ..d pass.
  EXPECT_TRUE(write(*b, "a/b.c/..d", {{"pw", "ok"}})) << "dots inside a segment are fine";
}

TEST_F(FileBackendTest, DocumentForm) {
  // Pins the exact bytes of the stored JSON. Paths and data keys come out sorted (a before z
  // although z was written first), the characters <, > and & are escaped, and an absent metadata
  // or an empty data map is left out entirely.
  auto b = started();
  ASSERT_TRUE(b->WriteSecret(ctx_, {.Path = "z", .Data = DataMap{{"b", 1}, {"a", "<x>"}},
                                    .Metadata = StringMap{{"m", "&"}}}));
  ASSERT_TRUE(b->WriteSecret(ctx_, {.Path = "a", .Data = DataMap{}}));
  EXPECT_EQ(*decode(*ReadFile(path_), key()),
            R"({"version":1,"secrets":{"a":{"version":1,"created_at":"2026-05-01T10:00:00Z",)"
            R"("updated_at":"2026-05-01T10:00:00Z"},"z":{"data":{"a":"\u003cx\u003e","b":1},)"
            R"("metadata":{"m":"\u0026"},"version":1,"created_at":"2026-05-01T10:00:00Z",)"
            R"("updated_at":"2026-05-01T10:00:00Z"}}})");
}

// One file, one running backend: a second one on the same file refuses to
// start (naming the file) and leaves it untouched, until the first stops;
// a backend whose start failed holds no lock.
TEST_F(FileBackendTest, ASecondBackendOnTheFileRefusesToStart) {
  auto first = started();
  ASSERT_TRUE(write(*first, "app/db", {{"password", "one"}}));
  // Both backends live in this one process, so the lock has to exclude a second holder here too
  // and not only in another process.
  auto second = make();
  auto refused = second->Start(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrInvalidBackend));
  EXPECT_EQ(refused.error().message(),
            "secrets: invalid backend: file backend: secrets file " + Quote(path_) +
                " is in use by another server (its lock " + Quote(path_ + ".lock") +
                " is held); two servers on one file would lose each other's writes");
  EXPECT_FALSE(second->Health(ctx_));
  // The refused start must not have disturbed the holder: its write still succeeds, and the third
  // backend later finds version 2.
  ASSERT_TRUE(write(*first, "app/db", {{"password", "two"}}));

  ASSERT_TRUE(first->Stop(ctx_));
  auto third = started();
  auto got = third->GetSecret(ctx_, {.Path = "app/db"});
  ASSERT_TRUE(got) << errText(got);
  EXPECT_EQ(got->Version, 2u);
  auto fourth = make();
  EXPECT_FALSE(fourth->Start(ctx_)) << "the running third holds the file";
  third.reset();  // destroyed without Stop: the lock goes too
  auto fifth = started();
  EXPECT_TRUE(fifth->Health(ctx_));
}

}  // namespace
}  // namespace qmhub::secrets::file
