#pragma once

// Random bytes and identifiers: UUID version 4 (random) and version 7
// (time-ordered), and correlation ids. UUIDs travel as lower-case canonical
// text, 8-4-4-4-12 hex digits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qmhub {

inline const Sentinel kErrRandomUnavailable{"ids: random source failed"};

// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);
// Fills buf with cryptographic random bytes.
Status FillRandom(void* buf, size_t n);

using UUIDBytes = std::array<uint8_t, 16>;

// A random UUID (version 4).
std::string NewUUIDv4();
// A time-ordered UUID (version 7): 48-bit Unix milliseconds, then a 12-bit
// counter, then 62 random bits. Within the process every id is greater than
// the one before, also within one millisecond, across threads, and when the
// wall clock steps back (the embedded time then runs ahead until the clock
// catches up).
std::string NewUUIDv7();
// 32 lower-case hex characters from 16 random bytes.
std::string NewCorrelationID();

// The canonical text of 16 bytes.
std::string FormatUUID(const UUIDBytes& bytes);
// Parses the canonical 36-character form (hex digits of either case).
// Errors: "invalid UUID length: N", "invalid UUID format".
Result<UUIDBytes> ParseUUID(std::string_view text);
bool IsValidUUID(std::string_view text);
// The version number (the high nibble of byte 6) of a valid UUID.
Result<int> UUIDVersion(std::string_view text);
// The Unix time in milliseconds embedded in a version 7 UUID; an error for
// any other version.
Result<int64_t> UUIDv7Timestamp(std::string_view text);

}  // namespace qmhub
