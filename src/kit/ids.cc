#include "kit/ids.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qmhub {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Identifiers cannot be made without randomness, and a process that cannot
// read its random source cannot do its work safely: stop loudly.
void mustFillRandom(void* buf, size_t n) {
  if (!FillRandom(buf, n)) {
    std::fputs("fatal: ids: random source failed\n", stderr);
    std::abort();
  }
}

// Random bytes for identifiers, drawn from the random source a block at a
// time per thread: one draw costs the library's locks and its fork check,
// and a command's road makes half a dozen ids. A block is never used in two
// processes: a forked child starts from a fresh one. Keys and other secrets
// take FillRandom, unbuffered.
constexpr size_t kIDRandomBlock = 512;
std::atomic<uint64_t> g_fork_generation{0};

struct IDRandom {
  uint8_t bytes[kIDRandomBlock];
  size_t used = kIDRandomBlock;
  uint64_t generation = 0;
};

void idRandom(void* buf, size_t n) {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr,
                     [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local IDRandom pool;
  const uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != gen) {
    pool.used = kIDRandomBlock;
    pool.generation = gen;
  }
  auto* out = static_cast<uint8_t*>(buf);
  while (n > 0) {
    if (pool.used == kIDRandomBlock) {
      mustFillRandom(pool.bytes, kIDRandomBlock);
      pool.used = 0;
    }
    const size_t take = std::min(n, kIDRandomBlock - pool.used);
    std::memcpy(out, pool.bytes + pool.used, take);
    // What was handed out does not stay behind to be read again.
    std::memset(pool.bytes + pool.used, 0, take);
    pool.used += take;
    out += take;
    n -= take;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void setVersionAndVariant(UUIDBytes& b, int version) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 9562 variant 10xx
}

// State of the version 7 generator: the millisecond of the last id and the
// 12-bit counter used within it.
struct V7State {
  std::mutex mu;
  int64_t last_ms = -1;
  uint32_t counter = 0;
};

V7State& v7State() {
  static V7State state;
  return state;
}

constexpr uint32_t kCounterMax = 0xFFF;

// A fresh counter starts in the lower half of its range so that at least
// 2048 ids fit in a millisecond before the time has to move on.
uint32_t counterSeed(const uint8_t* random2) {
  return ((uint32_t{random2[0]} << 8) | random2[1]) & 0x7FF;
}

int64_t unixMillisNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

Status FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return Unexpected(Error(kErrRandomUnavailable));
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return Ok();
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (auto st = FillRandom(out.data(), n); !st) return Unexpected(st.error());
  return out;
}

std::string FormatUUID(const UUIDBytes& b) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

std::string NewUUIDv4() {
  UUIDBytes b;
  idRandom(b.data(), b.size());
  setVersionAndVariant(b, 4);
  return FormatUUID(b);
}

std::string NewUUIDv7() {
  // Random parts are drawn before taking the lock: 2 bytes for a possible new
  // counter seed, 8 for the low bits.
  uint8_t random[10];
  idRandom(random, sizeof random);
  int64_t now = unixMillisNow();

  int64_t ms;
  uint32_t counter;
  {
    V7State& st = v7State();
    std::lock_guard lock(st.mu);
    if (now > st.last_ms) {
      st.last_ms = now;
      st.counter = counterSeed(random);
    } else if (st.counter < kCounterMax) {
      // Same millisecond, or the clock went back: stay on the last time.
      ++st.counter;
    } else {
      // Counter exhausted: borrow the next millisecond.
      ++st.last_ms;
      st.counter = counterSeed(random);
    }
    ms = st.last_ms;
    counter = st.counter;
  }

  UUIDBytes b;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  b[6] = static_cast<uint8_t>(counter >> 8);
  b[7] = static_cast<uint8_t>(counter & 0xFF);
  std::memcpy(&b[8], random + 2, 8);
  setVersionAndVariant(b, 7);
  return FormatUUID(b);
}

std::string NewCorrelationID() {
  uint8_t b[16];
  idRandom(b, sizeof b);
  std::string out;
  out.reserve(32);
  for (uint8_t v : b) {
    out += kHex[v >> 4];
    out += kHex[v & 0xF];
  }
  return out;
}

Result<UUIDBytes> ParseUUID(std::string_view text) {
  if (text.size() != 36) {
    return Unexpected(Error("invalid UUID length: " + std::to_string(text.size())));
  }
  UUIDBytes b{};
  size_t pos = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos] != '-') return Unexpected(Error("invalid UUID format"));
      ++pos;
    }
    int hi = hexValue(text[pos]);
    int lo = hexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return Unexpected(Error("invalid UUID format"));
    b[i] = static_cast<uint8_t>((hi << 4) | lo);
    pos += 2;
  }
  return b;
}

bool IsValidUUID(std::string_view text) { return ParseUUID(text).has_value(); }

Result<int> UUIDVersion(std::string_view text) {
  auto b = ParseUUID(text);
  if (!b) return Unexpected(b.error());
  return (*b)[6] >> 4;
}

Result<int64_t> UUIDv7Timestamp(std::string_view text) {
  auto b = ParseUUID(text);
  if (!b) return Unexpected(b.error());
  int version = (*b)[6] >> 4;
  if (version != 7) {
    return Unexpected(Error("ids: not a version 7 UUID (version " + std::to_string(version) + ")"));
  }
  int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | (*b)[i];
  return ms;
}

}  // namespace qmhub
