#pragma once

// A store of each dialect for record tests: one table of cases runs on
// SQLite (a file in a temporary directory) and on PostgreSQL (a scratch
// schema of the QMHUB_TEST_PG_DSN server).
//
//   class MyTest : public qmhub::state::testing::DialectStoreTest {};
//   TEST_P(MyTest, Case) { store().CreateAgent(...); sql("SELECT ..."); }
//   QMHUB_STORE_DIALECTS(MyTest);

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbutil/pg_test_env.h"
#include "kit/proc_testing.h"
#include "state/sql_store.h"
#include "state/store.h"

namespace qmhub::state::testing {

class DialectStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Config c;
    c.Backend = GetParam();
    if (postgres()) {
      QMHUB_PG_DSN_OR_SKIP(dsn);
      schema_ = std::make_unique<qmhub::testing::PgScratchSchema>(dsn);
      ASSERT_EQ(schema_->error(), "");
      c.PostgreSQL.DSN = schema_->dsn();
    } else {
      c.SQLite.Path = dir_ / "state.db";
    }
    auto s = NewStore(&c);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
  }

  bool postgres() const { return GetParam() == kBackendPostgreSQL; }
  const Dialect& dialect() const { return *Dialect::ByName(GetParam()); }
  SQLStore& store() { return static_cast<SQLStore&>(*store_); }
  dbutil::DB& db() { return store().db(); }
  const Context& ctx() const { return ctx_; }

  // A statement written with "?" markers, run in this dialect's form.
  dbutil::Rows sql(std::string_view text, const dbutil::Args& args = {}) {
    auto rows = db().Query(ctx_, dialect().Rebind(text), args);
    EXPECT_TRUE(rows.has_value()) << text << ": " << rows.error().message();
    return rows ? std::move(*rows) : dbutil::Rows();
  }
  void exec(std::string_view text, const dbutil::Args& args = {}) {
    auto n = db().Exec(ctx_, dialect().Rebind(text), args);
    EXPECT_TRUE(n.has_value()) << text << ": " << n.error().message();
  }
  // The one cell of a query of one row and one column.
  dbutil::Value cell(std::string_view text, const dbutil::Args& args = {}) {
    auto rows = sql(text, args);
    if (rows.size() != 1 || rows[0].size() != 1) {
      ADD_FAILURE() << text << ": expected one cell, got " << rows.size() << " rows";
      return {};
    }
    return rows[0][0];
  }
  bool isNull(std::string_view text, const dbutil::Args& args = {}) {
    return cell(text, args).is_null();
  }

 private:
  qmhub::testing::TempDir dir_;
  std::unique_ptr<qmhub::testing::PgScratchSchema> schema_;
  std::unique_ptr<Store> store_;
  Context ctx_;
};

}  // namespace qmhub::state::testing

#define QMHUB_STORE_DIALECTS(Fixture)                                                          \
  INSTANTIATE_TEST_SUITE_P(Dialects, Fixture,                                                  \
                           ::testing::Values(std::string(::qmhub::state::kBackendSQLite),      \
                                             std::string(::qmhub::state::kBackendPostgreSQL)), \
                           [](const auto& info) { return info.param; })
