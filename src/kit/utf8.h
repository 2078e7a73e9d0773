#pragma once

// UTF-8 encoding and decoding of single code points, for code that walks
// text by characters (template literals, printf verbs, precision cuts).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qmhub {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Decodes the first character of s. Invalid or truncated sequences, overlong
// forms, surrogates and values past U+10FFFF give (kRuneError, 1); an empty
// s gives (kRuneError, 0).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 form of r; surrogates and values past U+10FFFF are
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// The number of characters in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

}  // namespace qmhub
