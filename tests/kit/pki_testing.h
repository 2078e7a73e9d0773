#pragma once

// A throw-away PKI for TLS tests, made with the openssl command: a CA and two
// certificates it issued.

#include <chrono>
#include <string>

#include "kit/context.h"
#include "kit/process.h"

namespace qmhub::testing {

// Writes into dir a CA (ca.pem, ca.key) and the certificates "server" and
// "client" it issued (server.pem/.key, client.pem/.key), P-256 keys valid
// two days, both for the subject alternative names sans (openssl's form,
// "DNS:localhost,IP:127.0.0.1") and both TLS usages. The run of the script:
// its output (standard error too) tells why it failed.
inline Result<RunResult> MakeTestPKI(const std::string& dir, const std::string& sans) {
  RunOptions ro;
  ro.program = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj "/CN=test ca" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign"
for who in server client; do
  key $who.key
  openssl req -new -key $who.key -out $who.csr -subj "/CN=$who"
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n' "$2" > $who.ext
  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile $who.ext -out $who.pem 2>/dev/null
done
)";
  ro.use_shell = true;
  ro.args = {dir, sans};
  ro.combine_output = true;
  ro.timeout = std::chrono::seconds(60);
  return Run(Context::Background(), ro);
}

}  // namespace qmhub::testing
