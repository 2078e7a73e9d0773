// Valid but unwise settings of a production deployment.

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "kit/text.h"

namespace qmhub::config {

// Collects texts in the order of the tests and never fails. Outside production mode the list is
// empty. In production it holds at least one entry, since the hmacsecret test adds a text in
// either case.
std::vector<std::string> Config::ProductionWarnings() const {
  std::vector<std::string> out;
  if (Mode != kModeProduction) return out;

  if (!Server.TLS.Enabled) out.emplace_back("TLS is disabled in production");
  if (Storage.Driver == "sqlite") {
    out.emplace_back("SQLite is not recommended for production (use postgres for HA)");
  }
  // Cluster size is not looked at, so the text appears for a small embedded cluster too.
  if (Cluster.Enabled && Cluster.Etcd.Mode == kEtcdModeEmbedded) {
    out.emplace_back(
        "embedded etcd is fine for ≤3 members; use external etcd for 5+ member production "
        "clusters");
  }
  const auto& origins = Server.CORS.AllowedOrigins;
  if (Server.CORS.Enabled && std::find(origins.begin(), origins.end(), "*") != origins.end()) {
    out.emplace_back("CORS allows all origins (*) in production");
  }
  if (auto open = GitOps.UnauthenticatedWebhookSources(); !open.empty()) {
    // Sorting makes the message the same whatever order the sources arrive in.
    std::sort(open.begin(), open.end());
    out.push_back(
        "gitops webhook receiver enabled with unauthenticated sources " + FormatList(open) +
        " in production (set gitops.webhook.sources.<provider>.method to hmac or bearer)");
  }
  if (!Security.HMACSecret.empty()) {
    out.emplace_back(
        "security.hmacsecret is set to a static value (rotate via an out-of-band secret manager "
        "in production; in v1.x this graduates to KMS-backed rotation)");
  } else {
    out.emplace_back(
        "security.hmacsecret is EMPTY in production — agent command-signature verification is "
        "disabled; any caller able to publish to the agent's NATS subject can execute commands. "
        "Set hmacsecret (rotate out-of-band in production) before going live.");
  }
  if (Secrets.Enabled) {
    for (const auto& b : Secrets.Backends) {
      // Validate is not called here, so b.File is tested again before it is dereferenced. The text
      // quotes the backend's name and never the key.
      if (b.Type == kBackendEncryptedFile && b.File && b.File->MasterKey.starts_with("inline:")) {
        out.push_back("secrets.backends[" + Quote(b.Name) +
                      "].file.master_key uses inline:hex in production (use env: or file: to "
                      "keep the key out of the config file)");
      }
    }
  }
  if (NATS.Bootstrap.Enabled) {
    out.emplace_back(
        "nats.bootstrap.enabled uses static PSK material in production (graduate to "
        "identity-issued join tokens via identity.enabled: true)");
  }
  return out;
}

}  // namespace qmhub::config
