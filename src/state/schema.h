#pragma once

// The store's schema: eleven tables and twenty-eight indexes, written for
// either dialect from one description, and the additive migrations for
// tables made by older versions. Every statement is safe to run again; there
// is no schema-version record.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/db.h"
#include "kit/context.h"
#include "kit/error.h"
#include "state/dialect.h"

namespace qmhub::state {

// The 39 statements of a dialect: the table statements in creation order,
// then the index statements.
std::vector<std::string> schemaStatements(const Dialect& dialect);
// Table and index names in creation order.
const std::vector<std::string>& schemaTableNames();
const std::vector<std::string>& schemaIndexNames();

// Runs the statements one by one (no enclosing transaction), then the
// migrations. dialect is "sqlite" or "postgresql". Failures:
// "state: applySchema %q: %w" (the failing statement's summary),
// "state: applySchema migrate principal: %w",
// "state: applySchema migrate agent cert columns: %w",
// "state: applySchema migrate state run node: %w",
// "state: applySchema migrate work nodes: %w",
// "state: applySchema migrate event counts: %w",
// "state: applySchema migrate event published: %w",
// "state: applySchema migrate event node: %w".
Status applySchema(const Context& ctx, dbutil::DB& db, std::string_view dialect);

// Adds commands.principal where it is missing.
Status migrateAddCommandsPrincipal(const Context& ctx, dbutil::DB& db, std::string_view dialect);
// Adds state_runs.node_id (empty text for the runs already stored) where it
// is missing.
Status migrateAddStateRunNode(const Context& ctx, dbutil::DB& db, std::string_view dialect);
// Adds commands.node_id and batch_jobs.node_id (empty text for the records
// already stored) and batch_jobs.agent_ids (NULL for those) where missing.
Status migrateAddWorkNodes(const Context& ctx, dbutil::DB& db, std::string_view dialect);
// Adds the four certificate columns of agents where they are missing.
Status migrateAddAgentCertColumns(const Context& ctx, dbutil::DB& db, std::string_view dialect);

// On SQLite, the event counts by type and severity, kept by triggers on
// every insert, delete and update of events, seeded from the stored events
// when first made.
Status migrateAddEventCounts(const Context& ctx, dbutil::DB& db, std::string_view dialect);
// Adds events.published (true for the events already stored) where it is
// missing. It has no index of its own: one costs every insert more than the
// rare reads of the events still to publish (at start and after a failed
// publish) save.
Status migrateAddEventPublished(const Context& ctx, dbutil::DB& db, std::string_view dialect);
// Adds events.node_id (empty text, no member, for the events already
// stored) where it is missing.
Status migrateAddEventNode(const Context& ctx, dbutil::DB& db, std::string_view dialect);
// The column names of a SQLite table. table is written into the statement
// text, so it must be one of the store's own table names.
Result<std::set<std::string>> sqliteColumns(const Context& ctx, dbutil::DB& db,
                                            std::string_view table);

// The short form of a statement for messages: its first non-blank line, cut
// before the first "(" that is not its first character, trimmed; "<empty>"
// when there is no such line.
std::string schemaStmtSummary(std::string_view stmt);

}  // namespace qmhub::state
