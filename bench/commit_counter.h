#pragma once

// How a benchmark's writes were grouped on a SQLite store: taken before the
// measured loop, reported after it as the counters "commits" (group
// transactions committed) and "writes_per_commit". Nothing is reported for
// a store of another backend.
//
//   bench::CommitCounter commits(store.get());
//   for (auto _ : state) { ... }
//   commits.Report(state);

#include <benchmark/benchmark.h>

#include <string>

#include "state/sqlite/sqlite_store.h"
#include "state/store.h"

namespace qmhub::bench {

class CommitCounter {
 public:
  explicit CommitCounter(const state::Store* store)
      : sqlite_(dynamic_cast<const state::SQLiteStore*>(store)) {
    if (sqlite_ != nullptr) before_ = sqlite_->sqlite().GroupStats();
  }

  void Report(benchmark::State& state) const {
    if (sqlite_ == nullptr) return;
    const auto now = sqlite_->sqlite().GroupStats();
    const int64_t commits = now.commits - before_.commits;
    const int64_t writes = now.writes - before_.writes;
    state.counters["commits"] = static_cast<double>(commits);
    state.counters["writes_per_commit"] =
        commits > 0 ? static_cast<double>(writes) / static_cast<double>(commits) : 0;
  }
  // The same, and per unit of work (items, e.g. commands): the counters
  // "writes_per_<unit>" (writes that joined a group) and "commits_per_<unit>".
  void Report(benchmark::State& state, int64_t items, const std::string& unit) const {
    Report(state);
    if (sqlite_ == nullptr || items <= 0) return;
    const auto now = sqlite_->sqlite().GroupStats();
    state.counters["writes_per_" + unit] =
        static_cast<double>(now.writes - before_.writes) / static_cast<double>(items);
    state.counters["commits_per_" + unit] =
        static_cast<double>(now.commits - before_.commits) / static_cast<double>(items);
  }

 private:
  const state::SQLiteStore* sqlite_;
  dbutil::SQLiteDB::GroupedCommitStats before_;
};

}  // namespace qmhub::bench
