#pragma once

// Random edits of policy text, for the tests that feed the compiler and the
// evaluator broken input.

#include <random>
#include <string>

namespace qmhub::rego::testing {

// One random edit of s (not empty): up to three characters erased, or one
// character of alphabet inserted or written over one.
inline void MutateOnce(std::string& s, const std::string& alphabet, std::mt19937& rng) {
  size_t at = rng() % s.size();
  switch (rng() % 3) {
    case 0:
      s.erase(at, 1 + rng() % 3);
      break;
    case 1:
      s.insert(at, 1, alphabet[rng() % alphabet.size()]);
      break;
    default:
      s[at] = alphabet[rng() % alphabet.size()];
      break;
  }
}

}  // namespace qmhub::rego::testing
