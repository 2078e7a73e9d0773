/*
 * Passes cryptographic work to a backend as plain value records, with one abstract class holding
 * the calls. A batch call takes a request with one Key and a vector of Items, and comes back as a
 * response whose Results vector carries the outcomes. Two outcomes have to be checked in order:
 * first the Result of the call, then the Err of each entry. Data key generation is the exception,
 * with neither Items nor Err.
 */
#pragma once

// Encryption as a service: the transit contract and its records. Byte
// strings are std::string holding raw bytes; ciphertexts, signatures and
// HMACs are the server's own texts, passed through unchanged. Callers that
// send several items get one result per answered item; a failed item is
// reported in its result's Err, not as an error of the call.

#include <cstdint>
#include <string>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::secrets {

struct EncryptInput {
  std::string Plaintext{};
  std::string Context{};
  int64_t KeyVersion = 0;
  std::string Nonce{};
};
// Key applies to the whole batch, so items for different keys need separate requests. Context,
// KeyVersion and Nonce are set per item.
struct EncryptRequest {
  std::string Key{};
  std::vector<EncryptInput> Items{};
};
struct EncryptResult {
  std::string Ciphertext{};
  int64_t KeyVersion = 0;
  // Empty unless this item failed; test it before using Ciphertext, which may be unset.
  std::string Err{};
};
struct EncryptResponse {
  std::vector<EncryptResult> Results{};
};

struct DecryptInput {
  std::string Ciphertext{};
  std::string Context{};
  std::string Nonce{};
};
struct DecryptRequest {
  std::string Key{};
  std::vector<DecryptInput> Items{};
};
struct DecryptResult {
  std::string Plaintext{};
  std::string Err{};
};
struct DecryptResponse {
  std::vector<DecryptResult> Results{};
};

// Neither this record nor RewrapResult has a plaintext field, so a caller handles ciphertext on
// both sides.
struct RewrapInput {
  std::string Ciphertext{};
  std::string Context{};
  std::string Nonce{};
  int64_t KeyVersion = 0;
};
struct RewrapRequest {
  std::string Key{};
  std::vector<RewrapInput> Items{};
};
struct RewrapResult {
  std::string Ciphertext{};
  int64_t KeyVersion = 0;
  std::string Err{};
};
struct RewrapResponse {
  std::vector<RewrapResult> Results{};
};

// "plaintext" or "wrapped"; empty means "plaintext".
using DataKeyMode = std::string;
struct GenerateDataKeyRequest {
  std::string Key{};
  DataKeyMode Mode{};
  std::string Context{};
  int64_t Bits = 0;
};
// With no Err here, a failure can only arrive as the error of the call.
struct GenerateDataKeyResponse {
  std::string Plaintext{};
  std::string Ciphertext{};
  int64_t KeyVersion = 0;
};

struct SignInput {
  std::string Input{};
  std::string Context{};
  int64_t KeyVersion = 0;
  bool Prehashed = false;
};
struct SignRequest {
  std::string Key{};
  std::string HashAlgorithm{};
  std::string SignatureAlgorithm{};
  std::vector<SignInput> Items{};
};
struct SignResult {
  std::string Signature{};
  int64_t KeyVersion = 0;
  std::string Err{};
};
struct SignResponse {
  std::vector<SignResult> Results{};
};

struct VerifyInput {
  std::string Input{};
  std::string Signature{};
  std::string Context{};
  bool Prehashed = false;
};
struct VerifyRequest {
  std::string Key{};
  std::string HashAlgorithm{};
  std::string SignatureAlgorithm{};
  std::vector<VerifyInput> Items{};
};
struct VerifyResult {
  // Starts false, so an entry that failed never reads as a match by default. Err tells a check
  // that could not be made from one that found a mismatch.
  bool Valid = false;
  std::string Err{};
};
struct VerifyResponse {
  std::vector<VerifyResult> Results{};
};

struct HMACInput {
  std::string Input{};
};
struct HMACRequest {
  std::string Key{};
  std::string Algorithm{};
  // One version for the whole batch, whereas SignInput carries its version per item.
  int64_t KeyVersion = 0;
  std::vector<HMACInput> Items{};
};
struct HMACResult {
  std::string HMAC{};
  int64_t KeyVersion = 0;
  std::string Err{};
};
struct HMACResponse {
  std::vector<HMACResult> Results{};
};

struct VerifyHMACInput {
  std::string Input{};
  std::string HMAC{};
};
struct VerifyHMACRequest {
  std::string Key{};
  std::string Algorithm{};
  std::vector<VerifyHMACInput> Items{};
};

class TransitBackend {
 public:
  virtual ~TransitBackend() = default;
  virtual Result<DecryptResponse> Decrypt(const Context& ctx, const DecryptRequest& req) = 0;
  virtual Result<EncryptResponse> Encrypt(const Context& ctx, const EncryptRequest& req) = 0;
  virtual Result<GenerateDataKeyResponse> GenerateDataKey(const Context& ctx,
                                                          const GenerateDataKeyRequest& req) = 0;
  virtual Result<HMACResponse> HMAC(const Context& ctx, const HMACRequest& req) = 0;
  virtual Result<RewrapResponse> Rewrap(const Context& ctx, const RewrapRequest& req) = 0;
  virtual Result<SignResponse> Sign(const Context& ctx, const SignRequest& req) = 0;
  virtual Result<VerifyResponse> Verify(const Context& ctx, const VerifyRequest& req) = 0;
  // Answers with the same VerifyResponse as Verify, so one piece of code can read both.
  virtual Result<VerifyResponse> VerifyHMAC(const Context& ctx, const VerifyHMACRequest& req) = 0;
};

}  // namespace qmhub::secrets
