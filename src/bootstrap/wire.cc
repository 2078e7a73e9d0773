/*
 * Turns enrolment requests and replies into JSON and back. The readers parse the payload, check
 * its outer shape, then pull members one by one through readString, stopping at the first of the
 * wrong type, so a caller gets a complete value or an error. The writers leave out optional
 * members that are empty, and the readers take an absent member as empty, which lets the two sides
 * agree.
 */
#include "bootstrap/wire.h"

#include <utility>

#include "kit/json.h"
#include "kit/json_value.h"

namespace qmhub::bootstrap {

namespace {

using Json = nlohmann::ordered_json;

// Names the member and the type wanted but not the value found, since that value may be a proof or
// a key. A numeric proof yields "bootstrap: request: proof: want string".
Error wrongType(std::string_view what, std::string_view key, std::string_view want) {
  return Errorf("bootstrap: {}: {}: want {}", what, key, want);
}

// An absent or null member counts as success and leaves out untouched, so the caller's default
// stands.
Status readString(std::string_view what, const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Unexpected(wrongType(what, key, "string"));
  out = it->get<std::string>();
  return Ok();
}

// The caller handles an absent or null "agent"; anything else that is not an object is an error
// here. Member errors carry the bare name, such as "hostname", while label errors say
// "agent.labels".
Result<AgentMetadata> readMetadata(const Json& v) {
  AgentMetadata m;
  if (!v.is_object()) return Unexpected(wrongType("request", "agent", "object"));
  constexpr std::string_view w = "request";
  if (auto st = readString(w, v, "hostname", m.Hostname); !st) return Unexpected(st.error());
  if (auto st = readString(w, v, "os", m.OS); !st) return Unexpected(st.error());
  if (auto st = readString(w, v, "architecture", m.Architecture); !st) {
    return Unexpected(st.error());
  }
  if (auto st = readString(w, v, "platform_version", m.PlatformVersion); !st) {
    return Unexpected(st.error());
  }
  if (auto st = readString(w, v, "agent_version", m.AgentVersion); !st) {
    return Unexpected(st.error());
  }
  if (auto it = v.find("labels"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Unexpected(wrongType(w, "agent.labels", "object"));
    for (auto l = it->begin(); l != it->end(); ++l) {
      if (l->is_null()) {
        // A null label keeps its key with an empty value, so {"zone": null} is read as zone = ""
        // and not dropped.
        m.Labels[l.key()] = "";
        continue;
      }
      if (!l->is_string()) return Unexpected(wrongType(w, "agent.labels", "string values"));
      m.Labels[l.key()] = l->get<std::string>();
    }
  }
  return m;
}

}  // namespace

// The agent id and proof are written even when empty. "agent" depends on whether the optional is
// set, not on its content: set but blank metadata becomes "agent": {} and is read back as set.
std::string MarshalBootstrapRequest(const BootstrapRequest& req) {
  JsonWriter w;
  w.BeginObject();
  w.Member("agent_id", req.AgentID);
  w.Member("proof", req.Proof);
  if (req.Agent) {
    const AgentMetadata& m = *req.Agent;
    w.Key("agent").BeginObject();
    if (!m.Hostname.empty()) w.Member("hostname", m.Hostname);
    if (!m.OS.empty()) w.Member("os", m.OS);
    if (!m.Architecture.empty()) w.Member("architecture", m.Architecture);
    if (!m.PlatformVersion.empty()) w.Member("platform_version", m.PlatformVersion);
    if (!m.AgentVersion.empty()) w.Member("agent_version", m.AgentVersion);
    if (!m.Labels.empty()) {
      w.Key("labels").BeginObject();
      // Labels come out in key order because the map is sorted; a label with an empty value is
      // still written.
      for (const auto& [k, v] : m.Labels) w.Member(k, v);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<BootstrapRequest> UnmarshalBootstrapRequest(std::string_view payload) {
  auto doc = ParseJSON(payload);
  // The parser's message may quote the text, and the text holds the proof.
  if (!doc) return Unexpected(Error("bootstrap: request: not a JSON document"));
  BootstrapRequest req;
  // Must precede the object test, which would reject null.
  if (doc->is_null()) return req;
  if (!doc->is_object()) return Unexpected(Error("bootstrap: request: want an object"));
  const Json& obj = *doc;
  if (auto st = readString("request", obj, "agent_id", req.AgentID); !st) {
    return Unexpected(st.error());
  }
  if (auto st = readString("request", obj, "proof", req.Proof); !st) {
    return Unexpected(st.error());
  }
  if (auto it = obj.find("agent"); it != obj.end() && !it->is_null()) {
    auto m = readMetadata(*it);
    if (!m) return Unexpected(m.error());
    req.Agent = std::move(*m);
  }
  return req;
}

std::string MarshalCredentials(const AgentCredentials& c) {
  JsonWriter w;
  w.BeginObject();
  w.Member("api_key", c.APIKey);
  w.Member("agent_id", c.AgentID);
  // Written even for a default time, unlike the PEM members below.
  w.Member("issued_at", FormatRFC3339Nano(c.IssuedAt));
  if (!c.CertChainPEM.empty()) w.Member("cert_chain_pem", c.CertChainPEM);
  if (!c.PrivateKeyPEM.empty()) w.Member("private_key_pem", c.PrivateKeyPEM);
  if (!c.TrustBundlePEM.empty()) w.Member("trust_bundle_pem", c.TrustBundlePEM);
  w.EndObject();
  return w.Take();
}

Result<AgentCredentials> UnmarshalCredentials(std::string_view payload) {
  auto doc = ParseJSON(payload);
  // The parser's message may quote the text; the text holds secrets.
  if (!doc) return Unexpected(Error("bootstrap: credentials: not a JSON document"));
  // JSON null is refused here, whereas a request may be null.
  if (!doc->is_object()) return Unexpected(Error("bootstrap: credentials: want an object"));
  const Json& obj = *doc;
  AgentCredentials c;
  constexpr std::string_view w = "credentials";
  std::string issued;
  // The first pair spells out its type so that the list's element type can be deduced; the braced
  // pairs after it convert to that type. Each pointer leads straight into c, except that of
  // "issued_at", whose text goes to a local string because it still has to be parsed.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"api_key", &c.APIKey},
                          {"agent_id", &c.AgentID},
                          {"issued_at", &issued},
                          {"cert_chain_pem", &c.CertChainPEM},
                          {"private_key_pem", &c.PrivateKeyPEM},
                          {"trust_bundle_pem", &c.TrustBundlePEM}}) {
    if (auto st = readString(w, obj, key, *out); !st) return Unexpected(st.error());
  }
  // A missing, null or empty "issued_at" is accepted and leaves IssuedAt at its default; only a
  // non-empty text has to parse.
  if (!issued.empty()) {
    auto t = ParseRFC3339(issued);
    if (!t) return Unexpected(Wrap(t.error(), "bootstrap: credentials: issued_at"));
    c.IssuedAt = *t;
  }
  return c;
}

}  // namespace qmhub::bootstrap
