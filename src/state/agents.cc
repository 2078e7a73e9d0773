// Agent records: the operations of this family, one implementation over the
// store's dialect serving both databases.

#include <fmt/format.h>

#include <algorithm>

#include "kit/json.h"
#include "state/columns.h"
#include "state/sql_store.h"

namespace qmhub::state {

namespace {

// Stores and reads agent records with SQL that is kept once and rendered for the dialect in use. A
// write passes the record through agentValues to a bound statement, and a read passes each row of
// this select through scanAgent, so column lists, value list and scan targets must keep the same
// order. Lists build their conditions from the filter with ListQuery, which binds the values.
// Heartbeats can also be written as a batch, which gives one Status per write.
constexpr std::string_view kAgentSelect =
    "SELECT id, hostname, os, architecture, ip_addresses, COALESCE(platform_version, ''), "
    "COALESCE(agent_version, ''), labels, status, registered_at, last_heartbeat_at, metrics, "
    "COALESCE(cert_chain_pem, ''), COALESCE(cert_fingerprint, ''), cert_not_after, "
    "COALESCE(spiffe_id, '') FROM agents";

// Sixteen placeholders: the id first, then the fifteen values of agentValues in their order. A new
// column has to be added here, in kUpdateAgent, in kAgentSelect, in agentValues and in scanAgent
// together.
const DialectSQL kInsertAgent(
    "INSERT INTO agents (id, hostname, os, architecture, ip_addresses, platform_version, "
    "agent_version, labels, status, registered_at, last_heartbeat_at, metrics, cert_chain_pem, "
    "cert_fingerprint, cert_not_after, spiffe_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, "
    "?, ?)");
// Takes the same fifteen values as the insert, but with the id last, for the WHERE. It overwrites
// registered_at too, so the caller's record must carry the original registration time.
const DialectSQL kUpdateAgent(
    "UPDATE agents SET hostname = ?, os = ?, architecture = ?, ip_addresses = ?, "
    "platform_version = ?, agent_version = ?, labels = ?, status = ?, registered_at = ?, "
    "last_heartbeat_at = ?, metrics = ?, cert_chain_pem = ?, cert_fingerprint = ?, "
    "cert_not_after = ?, spiffe_id = ? WHERE id = ?");
const DialectSQL kGetAgent(std::string(kAgentSelect) + " WHERE id = ?");
const DialectSQL kUpdateHeartbeat("UPDATE agents SET last_heartbeat_at = ? WHERE id = ?");
const DialectSQL kUpdateStatus("UPDATE agents SET status = ? WHERE id = ?");
const DialectSQL kDeleteAgent("DELETE FROM agents WHERE id = ?");

// A column name cannot be bound as a parameter and has to go into the SQL as text, so ListAgents
// accepts only these names.
constexpr std::string_view kAgentSortColumns[] = {"id", "hostname", "status", "registered_at",
                                                  "last_heartbeat_at"};

// The values every write of a record binds, id excluded, in table order.
Result<dbutil::Args> agentValues(const Dialect& d, std::string_view op, const AgentRecord& r) {
  auto ips = marshalJSONColumn(r.IPAddresses);
  if (!ips) return Unexpected(Errorf("state: {} ip_addresses: {}", op, ips.error()));
  auto labels = marshalJSONColumn(r.Labels);
  if (!labels) return Unexpected(Errorf("state: {} labels: {}", op, labels.error()));
  // Metrics are optional: the encoder runs only when they are set, and otherwise this default
  // Value is bound.
  dbutil::Value metrics;
  if (r.Metrics) {
    auto m = marshalJSONValuesColumn(r.Metrics);
    if (!m) {
      // Only the SQLite message gets a prefix here. The other dialect's error passes through as it
      // is, and the callers add nothing to it.
      if (d.is_sqlite()) return Unexpected(Errorf("state: marshal metrics: {}", m.error()));
      return Unexpected(m.error());
    }
    metrics = dbutil::Value(std::move(*m));
  }
  return dbutil::Args{
      r.Hostname,
      r.OS,
      r.Architecture,
      std::move(*ips),
      optionalText(r.PlatformVersion),
      optionalText(r.AgentVersion),
      std::move(*labels),
      r.Status,
      timeArg(r.RegisteredAt),
      nullableTimeArg(r.LastHeartbeatAt),
      std::move(metrics),
      optionalText(r.CertChainPEM),
      optionalText(r.CertFingerprint),
      nullableTimeArg(r.CertNotAfter),
      optionalText(r.SPIFFEID),
  };
}

Result<AgentRecord> scanAgent(const Dialect& d, const dbutil::Row& row) {
  AgentRecord r;
  std::string ips, labels, registered;
  std::optional<std::string> heartbeat, metrics, not_after;
  // The targets follow the column order of kAgentSelect. JSON and time columns land in local
  // strings first and are decoded below, so a failure can name its column. The three optional
  // strings are the columns the select leaves without COALESCE, since they may be NULL.
  auto st = row.Scan(&r.ID, &r.Hostname, &r.OS, &r.Architecture, &ips, &r.PlatformVersion,
                     &r.AgentVersion, &labels, &r.Status, &registered, &heartbeat, &metrics,
                     &r.CertChainPEM, &r.CertFingerprint, &not_after, &r.SPIFFEID);
  if (!st) return Unexpected(st.error());
  if (auto s = unmarshalJSONColumn(ips, &r.IPAddresses); !s) {
    return Unexpected(Errorf("state: scanAgent ip_addresses: {}", s.error()));
  }
  if (auto s = unmarshalJSONColumn(labels, &r.Labels); !s) {
    return Unexpected(Errorf("state: scanAgent labels: {}", s.error()));
  }
  auto reg = parseTime(d, registered);
  if (!reg) return Unexpected(Errorf("state: scanAgent registered_at: {}", reg.error()));
  r.RegisteredAt = *reg;
  auto hb = parseNullableTime(d, heartbeat);
  if (!hb) return Unexpected(Errorf("state: scanAgent last_heartbeat_at: {}", hb.error()));
  r.LastHeartbeatAt = *hb;
  auto na = parseNullableTime(d, not_after);
  if (!na) return Unexpected(Errorf("state: scanAgent cert_not_after: {}", na.error()));
  r.CertNotAfter = *na;
  // A NULL column skips the decoder and leaves Metrics as it was constructed.
  if (metrics) {
    if (auto s = unmarshalJSONValuesColumn(*metrics, &r.Metrics); !s) {
      return Unexpected(Errorf("state: scanAgent metrics: {}", s.error()));
    }
  }
  return r;
}

}  // namespace

Status SQLStore::CreateAgent(const Context& ctx, const AgentRecord* rec) {
  if (rec == nullptr) return Unexpected(Error("state: CreateAgent: nil record"));
  auto values = agentValues(dialect(), "CreateAgent", *rec);
  if (!values) return Unexpected(values.error());
  // agentValues leaves the id out; it goes to the front to match the insert's column order.
  values->insert(values->begin(), dbutil::Value(rec->ID));
  auto n = db().Exec(ctx, kInsertAgent.For(dialect()), *values);
  if (!n) return Unexpected(Errorf("state: CreateAgent: {}", n.error()));
  return Ok();
}

Status SQLStore::DeleteAgent(const Context& ctx, std::string_view id) {
  return execOne(ctx, db(), "DeleteAgent", kDeleteAgent.For(dialect()), {id});
}

Result<AgentRecord> SQLStore::GetAgent(const Context& ctx, std::string_view id) {
  const Dialect& d = dialect();
  return queryOne(ctx, db(), kGetAgent.For(d), {id},
                  [&d](const dbutil::Row& row) { return scanAgent(d, row); });
}

Result<std::vector<AgentRecord>> SQLStore::ListAgents(const Context& ctx,
                                                      const AgentFilter& filter) {
  // Checked before any SQL is built, so an unknown sort column never reaches the database.
  if (auto st = validateSortColumn(filter.SortColumn, kAgentSortColumns); !st) {
    return Unexpected(st.error());
  }
  const Dialect& d = dialect();
  ListQuery q(d);
  if (!filter.Status.empty()) q.Where("status = " + q.Arg(filter.Status));
  if (!filter.LabelKey.empty()) {
    // The key and value are written with the encoder that wrote the column,
    // so they match the stored text and cannot reshape the document.
    if (d.is_sqlite()) {
      // For key env and value prod the pattern is %"env":"prod"%, and without a value it is
      // %"env":%. The quotes keep env from matching inside a longer key, and the match needs
      // stored JSON with no space after the colon.
      std::string pattern = "%" + jsonStringLiteral(filter.LabelKey) + ":";
      if (!filter.LabelValue.empty()) pattern += jsonStringLiteral(filter.LabelValue);
      pattern += "%";
      q.Where("labels LIKE " + q.Arg(std::move(pattern)));
    } else if (!filter.LabelValue.empty()) {
      // The containment operator compares parsed JSON: key env with value prod binds
      // {"env":"prod"} and finds rows whose labels include that pair among others.
      JsonWriter w;
      w.BeginObject().Member(filter.LabelKey, filter.LabelValue).EndObject();
      q.Where("labels @> " + q.Arg(w.Take()) + "::jsonb");
    } else {
      // The first ? is PostgreSQL's operator for the existence of a key, not a placeholder. This
      // text goes to queryList as built and does not pass through DialectSQL.
      q.Where("labels ? " + q.Arg(filter.LabelKey));
    }
  }
  std::string sql = std::string(kAgentSelect) + q.WhereClause() +
                    orderByClause(filter.SortColumn, filter.SortDesc, "registered_at") +
                    limitOffsetClause(filter.Limit, filter.Offset);
  return queryList(ctx, db(), "ListAgents", sql, q.args(),
                   [&d](const dbutil::Row& row) { return scanAgent(d, row); });
}

Status SQLStore::UpdateAgent(const Context& ctx, const AgentRecord* rec) {
  if (rec == nullptr) return Unexpected(Error("state: UpdateAgent: nil record"));
  auto values = agentValues(dialect(), "UpdateAgent", *rec);
  if (!values) return Unexpected(values.error());
  // The id goes last here, where the WHERE of kUpdateAgent expects it.
  values->push_back(dbutil::Value(rec->ID));
  return execOne(ctx, db(), "UpdateAgent", kUpdateAgent.For(dialect()), *values);
}

Status SQLStore::UpdateAgentHeartbeat(const Context& ctx, std::string_view id, Time at) {
  return execOne(ctx, db(), "UpdateAgentHeartbeat", kUpdateHeartbeat.For(dialect()),
                 {nullableTimeArg(at), id});
}

// The plain form makes one separate update per write. A failure is recorded in its own slot and
// the later writes still run; out[i] belongs to writes[i].
std::vector<Status> AgentStore::UpdateAgentHeartbeats(const Context& ctx,
                                                      const std::vector<HeartbeatWrite>& writes) {
  std::vector<Status> out;
  out.reserve(writes.size());
  for (const auto& w : writes) out.push_back(UpdateAgentHeartbeat(ctx, w.ID, w.At));
  return out;
}

std::vector<Status> SQLStore::UpdateAgentHeartbeats(const Context& ctx,
                                                    const std::vector<HeartbeatWrite>& writes) {
  std::vector<Status> out(writes.size(), Ok());
  // An empty batch returns an empty vector without opening a transaction.
  if (writes.empty()) return out;
  // An unknown id is that write's outcome only; a failing statement ends the
  // transaction, and its failure is everyone's.
  Status failed = Ok();
  Status st = db().InTx(ctx, [&](dbutil::Querier& q) -> Status {
    // Cleared at the start of the callback, so that if InTx runs it again, an error from the
    // earlier run cannot be returned by the later one.
    failed = Ok();
    auto stmt = q.Prepare(ctx, kUpdateHeartbeat.For(dialect()));
    if (!stmt) {
      failed = Unexpected(Errorf("state: UpdateAgentHeartbeats: {}", stmt.error()));
      return failed;
    }
    for (size_t i = 0; i < writes.size(); ++i) {
      auto n = (*stmt)->Exec(ctx, {nullableTimeArg(writes[i].At), writes[i].ID});
      if (!n) {
        failed = Unexpected(Errorf("state: UpdateAgentHeartbeats: {}", n.error()));
        break;
      }
      out[i] = affectsRow(*n);
    }
    (void)(*stmt)->Close();  // its failures are in `failed`; a lost link fails the commit
    return failed;
  });
  if (!st) {
    // When failed is still Ok, the statements succeeded and the transaction itself did not, so st
    // holds the reason; otherwise the statement's own error is used. With three writes and an
    // error on the second, the loop stops and all three slots get that error, including the first,
    // which had already been given an outcome.
    Status all = failed ? st : failed;
    std::fill(out.begin(), out.end(), all);
  }
  return out;
}

Status SQLStore::UpdateAgentStatus(const Context& ctx, std::string_view id,
                                   std::string_view status) {
  return execOne(ctx, db(), "UpdateAgentStatus", kUpdateStatus.For(dialect()), {status, id});
}

}  // namespace qmhub::state
