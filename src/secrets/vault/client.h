#pragma once

// The Vault HTTP client of the Vault backend: every request goes to the
// address followed by "/v1/" and the Vault path, carries the current token
// in "X-Vault-Token" and a namespace in "X-Vault-Namespace", and sends and
// reads JSON objects. Transport failures and 5xx answers are tried again,
// up to MaxRetries more times with a short doubling wait; other answers
// never. Private to the backend: includes nlohmann/json.hpp.

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "secrets/vault/config.h"

namespace qmhub::httpclient {
struct TLSOptions;
}

namespace qmhub::secrets::vault {

using Json = nlohmann::ordered_json;
using Query = std::vector<std::pair<std::string, std::string>>;

// An answer's decoded body: absent for an empty 2xx body, and for a read or
// a list that found nothing there (a 404 without data and warnings).
template <class T>
using CallResult = std::expected<T, CallError>;
using Reply = CallResult<std::optional<Json>>;

class Client {
 public:
  ~Client();

  void SetToken(std::string token);
  std::string Token() const;
  bool HasToken() const;

  // GET; a 404 without data or warnings is "nothing there".
  Reply Read(const Context& ctx, std::string_view path, const Query& query = {});
  // GET with list=true; the same 404 rule.
  Reply List(const Context& ctx, std::string_view path);
  // PUT with the object body (none when null).
  Reply Write(const Context& ctx, std::string_view path, const Json& body);
  // PUT with body and an explicit token instead of the current one.
  Reply WriteWithToken(const Context& ctx, std::string_view path, const Json& body,
                       const std::string& token);
  // DELETE without a body.
  Reply Delete(const Context& ctx, std::string_view path);

  int64_t maxRetries() const { return retries_; }

 private:
  friend Result<std::unique_ptr<Client>> newClient(const Config& cfg);
  Client() = default;
  Reply call(const Context& ctx, std::string_view method, std::string_view path,
             const Query& query, const Json* body, bool readish, const std::string* token);

  std::string address_;
  std::string namespace_;
  qmhub::Duration timeout_{0};
  int64_t retries_ = kClientDefaultRetries;
  std::unique_ptr<httpclient::TLSOptions> tls_;
  mutable std::mutex mu_;
  std::string token_;
};

// Checks the TLS files and the address; nothing is sent. Errors are
// errInvalid naming the step.
Result<std::unique_ptr<Client>> newClient(const Config& cfg);

// A number kept as its decimal text in a decoded answer.
struct JSONNumber {
  std::string Text;
};

// An integer gives itself, a float its value truncated toward zero;
// anything else (strings included) 0.
int64_t numToInt(const Json& v);
// The integer the text spells, or 0 when it is not an integer.
int64_t numToInt(const JSONNumber& v);

}  // namespace qmhub::secrets::vault
