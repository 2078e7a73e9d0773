#pragma once

// The x509 module: one certificate file and its private-key file, made,
// checked and renewed in-process with OpenSSL. A key and certificate that
// already match the declaration (subject, names, CA flag, validity window,
// signer) stay; anything stale or close to expiry is made again, and a key
// that still loads is reused when only the certificate has to change.
//
//   x509:
//     /etc/app/tls/leaf.pem:
//       state: present
//       key_path: /etc/app/tls/leaf.key
//       common_name: svc.local
//       subject_alt_names: [svc.local, 10.0.0.5]
//       ca_cert: /etc/app/tls/ca.pem      # with ca_key; both omitted: self-signed
//       ca_key: /etc/app/tls/ca.key

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kit/time.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::x509 {

class X509Module : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit X509Module(std::shared_ptr<const host::Host> h) : host_(std::move(h)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "x509"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<const host::Host> host_;
};

// The factory registered as "x509": the real clock.
std::unique_ptr<Module> New();
// The clock of a host's seams (the paths are the declaration's own).
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

struct params {
  std::string CertPath;
  std::string State;
  std::string KeyPath;
  std::string CommonName;
  std::vector<std::string> SANs;
  std::string Organization;
  int64_t Days = 365;
  int64_t RenewDays = 30;
  std::string KeyType = "rsa";
  int64_t RSABits = 2048;
  std::string ECDSACurve = "p256";
  bool IsCA = false;
  std::string CACertPath;
  std::string CAKeyPath;
  std::set<std::string, std::less<>> seen;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);

// What checkState found.
struct Verdict {
  bool Matches = false;
  bool NeedKey = false;
  bool NeedCert = false;
  std::string Reason;
};
Result<Verdict> checkState(const params& p, Time now);
// Makes what the verdict asks for; a long key generation ends with the
// context.
Status regenerate(const Context& ctx, const params& p, bool needKey, bool needCert, Time now);

}  // namespace qmhub::statemgmt::x509
