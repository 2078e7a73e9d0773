/*
 * Runs SQL on PostgreSQL through libpq's non-blocking calls, with a connection pool behind the DB
 * interface. A statement leases a connection, PgConn::run sends it and gathers the results while
 * waitSocket watches both socket and context, and the outcome is copied into Rows or a row count
 * before the connection goes back. A transaction keeps its lease in a core shared with its
 * statements until it ends. The idle list and the counters live in one PgPool::Impl under its
 * mutex, held by shared_ptr so that leases and statements can outlive the PgPool. A connection
 * left in a doubtful protocol state is marked broken and closed on release.
 */
#include "dbutil/postgres.h"

#include <errno.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kit/encoding.h"
#include "kit/text.h"

namespace qmhub::dbutil {

namespace {

using Clock = std::chrono::steady_clock;

// Type OIDs of the built-in types read as something other than text.
constexpr Oid kOidBool = 16;
constexpr Oid kOidBytea = 17;
constexpr Oid kOidInt8 = 20;
constexpr Oid kOidInt2 = 21;
constexpr Oid kOidInt4 = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kOidFloat4 = 700;
constexpr Oid kOidFloat8 = 701;

// Pinned on every new connection, so result text does not depend on the
// server's, the database's or the role's settings.
constexpr const char kSessionSetup[] =
    "SET TimeZone TO 'UTC'; SET DateStyle TO 'ISO, YMD'; SET IntervalStyle TO 'postgres'; "
    "SET bytea_output TO 'hex'; SET extra_float_digits TO 3; SET client_encoding TO 'UTF8'";

// libpq allocates the results, so they go back through PQclear and not through delete.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq ends its messages with a newline, which would break up the composed error text. A null
// pointer gives an empty string.
std::string trimmed(const char* s) {
  std::string out = s != nullptr ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Builds text such as "ERROR: duplicate key ... (SQLSTATE 23505)" and attaches the causes callers
// test with Is(). The category comes from the SQLSTATE alone, because the message text changes
// with the server's language. A result without a primary message field falls back to libpq's whole
// message.
Error serverError(const PGresult* r) {
  // The non-localized severity keeps the prefix the same under every server language; servers that
  // do not send that field still give the localized one.
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string msg = primary != nullptr ? primary : trimmed(PQresultErrorMessage(r));
  if (severity != nullptr) msg = fmt::format("{}: {}", severity, msg);
  std::vector<Error> causes;
  if (state != nullptr) {
    msg += fmt::format(" (SQLSTATE {})", state);
    if (std::strcmp(state, "23505") == 0) causes.emplace_back(kErrUniqueViolation);
    if (std::strcmp(state, "23503") == 0) causes.emplace_back(kErrForeignKeyViolation);
    // Insufficient resources (a full disk), system errors (I/O) and
    // internal errors (corrupt data): the server could not store.
    if (std::strncmp(state, "53", 2) == 0 || std::strncmp(state, "58", 2) == 0 ||
        std::strncmp(state, "XX", 2) == 0) {
      causes.emplace_back(kErrStorageFailure);
    }
  }
  return Error(std::move(msg), std::move(causes));
}

// For failures of the connection itself, which carry no SQLSTATE, so no cause is attached. The
// text is copied out of the PGconn, so the error stays valid after the connection is closed.
Error connError(PGconn* c, std::string_view what) {
  std::string msg = trimmed(c != nullptr ? PQerrorMessage(c) : "out of memory");
  if (msg.empty()) msg = "connection failed";
  return Error(fmt::format("dbutil: postgres: {}: {}", what, msg));
}

// kTimeout arises only when the caller passes a limit; run passes none and so does not handle it.
// After kFailed, errno still holds poll's error, which connectPg puts into its message.
enum class WaitOutcome { kReady, kDone, kTimeout, kFailed };

// Waits until sock is ready for events, ctx ends (wake_fd is written by its
// OnDone callback) or limit passes.
WaitOutcome waitSocket(int sock, short events, int wake_fd, const Context& ctx,
                       std::optional<Clock::time_point> limit) {
  for (;;) {
    if (ctx.Done()) return WaitOutcome::kDone;
    auto now = Clock::now();
    int timeout = -1;
    // Lowers the poll timeout to the nearest moment of interest; -1 means wait without end.
    // Rounding up keeps a remainder of 0.4 ms from becoming 0 and spinning the loop. The cap keeps
    // the count within an int: with 90 s left, poll returns after 60 s, and the loop computes the
    // rest anew.
    auto consider = [&](Clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      if (ms < 0) ms = 0;
      if (ms > 60000) ms = 60000;
      timeout = timeout < 0 ? static_cast<int>(ms) : std::min(timeout, static_cast<int>(ms));
    };
    if (auto d = ctx.Deadline()) consider(*d);
    if (limit) {
      if (now >= *limit) return WaitOutcome::kTimeout;
      consider(*limit);
    }
    pollfd fds[2] = {{sock, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::kFailed;
    }
    // The context is tested before the socket, so a context that ended wins even when data arrived
    // in the same poll. When neither applies (the capped timeout ran out), the loop goes round and
    // checks the limit again.
    if (ctx.Done()) return WaitOutcome::kDone;
    if (fds[0].revents != 0) return WaitOutcome::kReady;
  }
}

// PostgreSQL spells the special values this way; cellValue reads the same words back.
std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return FormatFloat(v);
}

// Turns the server's text form into a typed Value by the column's type OID. A number that does not
// parse falls through to the text at the end instead of failing the query, while a bytea cell that
// cannot be decoded is an error, since its text form is not the stored bytes.
Result<Value> cellValue(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return Value();
  const char* text = PQgetvalue(r, row, col);
  // The length comes from libpq and not from a search for the terminator.
  std::string_view s(text, PQgetlength(r, row, col));
  switch (PQftype(r, col)) {
    case kOidBool:
      return Value(s == "t");
    case kOidInt2:
    case kOidInt4:
    case kOidInt8:
    case kOidOid: {
      auto n = ParseInt(s, 10, 64);
      if (n) return Value(*n);
      break;
    }
    case kOidFloat4:
    case kOidFloat8: {
      if (s == "Infinity") return Value(HUGE_VAL);
      if (s == "-Infinity") return Value(-HUGE_VAL);
      auto f = ParseFloat(s, 64);
      if (f) return Value(*f);
      break;
    }
    case kOidBytea: {
      auto b = DecodePgBytea(s);
      if (!b) return Unexpected(b.error());
      return Value::Blob(std::move(*b));
    }
    default:
      break;
  }
  return Value::Text(std::string(s));
}

// Copies the result out in full, so the PGresult can be freed and the connection reused while the
// caller still reads. The rows share one vector of column names. A single cell that fails to
// convert fails the whole result.
Result<Rows> toRows(const PGresult* r) {
  int nf = PQnfields(r);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(nf);
  for (int i = 0; i < nf; ++i) names->emplace_back(PQfname(r, i));
  Rows rows(std::move(names));
  int nt = PQntuples(r);
  for (int row = 0; row < nt; ++row) {
    std::vector<Value> values;
    values.reserve(nf);
    for (int col = 0; col < nf; ++col) {
      auto v = cellValue(r, row, col);
      if (!v) return Unexpected(v.error());
      values.push_back(std::move(*v));
    }
    rows.Append(std::move(values));
  }
  return rows;
}

// PQcmdTuples gives the count as text: "3" after an UPDATE of three rows, and an empty string for
// commands without a count, such as CREATE TABLE, which become 0. The cast is needed because libpq
// takes a non-const pointer it does not write through.
int64_t rowsAffected(const PGresult* r) {
  const char* n = PQcmdTuples(const_cast<PGresult*>(r));
  if (n == nullptr || *n == '\0') return 0;
  auto v = ParseInt(n, 10, 64);
  return v ? *v : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// One connection

struct PgConn {
  // Takes ownership of c. The eventfd may fail here, which a constructor cannot report; connectPg
  // checks wake_fd for that before using the connection.
  explicit PgConn(PGconn* c) : conn(c), born(Clock::now()) {
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~PgConn() {
    if (conn != nullptr) PQfinish(conn);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  PGconn* conn;
  // Written when a context ends, so that a poll blocked on the socket returns at once. It is
  // non-blocking because drainWake reads until nothing is left.
  int wake_fd = -1;
  // The start of the connection's lifetime, compared with max_life in PgPool::Impl::expired.
  Clock::time_point born;
  // Set once the protocol state can no longer be relied on. Nothing sets it back: run refuses
  // further statements and PgPool::Impl::release closes the connection.
  bool broken = false;

  void drainWake() {
    uint64_t v;
    while (::read(wake_fd, &v, sizeof v) > 0) {
    }
  }

  // Clears a wake left by an earlier context before registering for this one; draining after the
  // registration could swallow this context's own signal and leave poll asleep. The caller keeps
  // the registration for as long as it waits.
  Context::Registration wakeOn(const Context& ctx) {
    drainWake();
    int fd = wake_fd;
    return ctx.OnDone([fd] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }

  // Gives up on the query in flight: asks the server to cancel it (on a
  // thread of its own, since the request blocks and an unresponsive server
  // may never answer it) and marks the connection for closing.
  void abandon() {
    // The cancelled statement's results are left unread, so the connection could not take another
    // command. The PGcancel object is a copy of what the request needs, which lets the detached
    // thread finish after the PGconn itself has been closed.
    broken = true;
    if (PGcancel* cancel = PQgetCancel(conn)) {
      std::thread([cancel] {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
        PQfreeCancel(cancel);
      }).detach();
    }
  }

  // Marks the connection for closing and words the failure in one step. For errors of the
  // transport, as opposed to errors the server reports about a statement, after which the
  // connection stays usable.
  Error lost(std::string_view what) {
    broken = true;
    return connError(conn, what);
  }

  // Sends sql (simple protocol when args is null, else one statement with
  // parameters) and reads every result; gives the last result, or the first
  // error the server reported.
  Result<ResultPtr> run(const Context& ctx, std::string_view sql, const Args* args) {
    if (broken) return Unexpected(Error("dbutil: postgres: connection is broken"));
    if (ctx.Done()) return Unexpected(ctx.Err());
    // libpq takes the statement as a C string, so a NUL inside would silently cut it short.
    if (sql.find('\0') != std::string_view::npos) {
      return Unexpected(Error("dbutil: postgres: statement text holds a NUL byte"));
    }
    std::string text(sql);
    auto wake = wakeOn(ctx);
    int sent = 0;
    if (args == nullptr) {
      // The simple protocol accepts several statements in one text, which the session setup needs;
      // the parameter form below allows just one.
      sent = PQsendQuery(conn, text.c_str());
    } else {
      size_t n = args->size();
      // Sized once and not grown afterwards, because values points into these strings. Text and
      // blob arguments point straight into args. libpq copies them all into its own buffer during
      // the send call, so they need not outlive this block.
      std::vector<std::string> owned(n);
      std::vector<const char*> values(n, nullptr);
      std::vector<int> lengths(n, 0), formats(n, 0);
      // Type 0 leaves the server to infer a parameter's type from its place in the statement, so
      // an integer argument fits an int2 as well as an int8 column. Blobs alone name their type.
      std::vector<Oid> types(n, 0);
      for (size_t i = 0; i < n; ++i) {
        const Value& v = (*args)[i];
        switch (v.kind()) {
          case Kind::kNull:
            // The null pointer already in values is how libpq is told NULL.
            break;
          case Kind::kInt:
            owned[i] = std::to_string(v.int_value());
            values[i] = owned[i].c_str();
            break;
          case Kind::kBool:
            values[i] = v.bool_value() ? "true" : "false";
            break;
          case Kind::kFloat:
            owned[i] = floatText(v.float_value());
            values[i] = owned[i].c_str();
            break;
          case Kind::kText:
            // Text parameters travel NUL-terminated: a NUL inside would cut
            // the value short without a word.
            if (v.bytes().find('\0') != std::string::npos) {
              return Unexpected(Error(
                  fmt::format("dbutil: postgres: argument {} holds a NUL byte in text", i + 1)));
            }
            values[i] = v.bytes().c_str();
            break;
          case Kind::kBlob:
            // Sent in binary with an explicit length, so NUL bytes survive and no escaping is
            // needed. An empty blob still has a non-null pointer and therefore arrives as empty,
            // not as NULL.
            values[i] = v.bytes().data();
            lengths[i] = static_cast<int>(v.bytes().size());
            formats[i] = 1;
            types[i] = kOidBytea;
            break;
        }
      }
      // The final 0 asks for results in text form, which is what cellValue parses.
      sent = PQsendQueryParams(conn, text.c_str(), static_cast<int>(n), types.data(), values.data(),
                               lengths.data(), formats.data(), 0);
    }
    if (!sent) return Unexpected(lost("send"));

    int sock = PQsocket(conn);
    for (;;) {
      // The connection is non-blocking, so a large statement may stay partly in libpq's buffer: 1
      // means more to send, 0 all sent, negative a failure.
      int f = PQflush(conn);
      if (f == 0) break;
      if (f < 0) return Unexpected(lost("send"));
      // Input is awaited as well as room to write. A server that is itself blocked sending to this
      // side stops reading, and without consuming its output both ends would wait for each other.
      auto w = waitSocket(sock, POLLOUT | POLLIN, wake_fd, ctx, std::nullopt);
      if (w == WaitOutcome::kDone) {
        abandon();
        return Unexpected(ctx.Err());
      }
      if (w == WaitOutcome::kFailed) return Unexpected(lost("poll"));
      if (!PQconsumeInput(conn)) return Unexpected(lost("read"));
    }

    ResultPtr last, first_error;
    // Results are read until PQgetResult gives null, even after an error; only then does libpq
    // accept the next command. PQisBusy is asked first because PQgetResult would otherwise block
    // without watching ctx.
    for (;;) {
      while (PQisBusy(conn)) {
        auto w = waitSocket(sock, POLLIN, wake_fd, ctx, std::nullopt);
        if (w == WaitOutcome::kDone) {
          abandon();
          return Unexpected(ctx.Err());
        }
        if (w == WaitOutcome::kFailed) return Unexpected(lost("poll"));
        if (!PQconsumeInput(conn)) return Unexpected(lost("read"));
      }
      PGresult* r = PQgetResult(conn);
      if (r == nullptr) break;
      switch (PQresultStatus(r)) {
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
        case PGRES_BAD_RESPONSE:
          // The first error is the cause; what follows it is freed unread.
          if (!first_error) {
            first_error.reset(r);
          } else {
            PQclear(r);
          }
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          PQclear(r);
          // Leaving COPY mode would need its own exchange with the server, so the connection is
          // given up instead.
          broken = true;
          return Unexpected(Error("dbutil: postgres: COPY is not supported"));
        default:
          // Replaces and frees the result before it: of several statements in one text, the last
          // one's result is returned.
          last.reset(r);
      }
    }
    // Checked before returning a server error, so that a session the server ended (by a shutdown,
    // say) is not put back in the pool although its error is reported normally.
    if (PQstatus(conn) == CONNECTION_BAD) broken = true;
    if (first_error) return Unexpected(serverError(first_error.get()));
    if (!last) {
      if (broken) return Unexpected(lost("read"));
      return Unexpected(Error("dbutil: postgres: no result"));
    }
    return last;
  }
};

namespace {

// Opens and prepares one connection without blocking past ctx or connect_timeout. The PgConn owns
// the raw handle from the moment it exists, so each early return below closes it.
Result<std::unique_ptr<PgConn>> connectPg(const std::string& dsn,
                                          std::optional<Duration> connect_timeout,
                                          const Context& ctx) {
  if (ctx.Done()) return Unexpected(ctx.Err());
  PGconn* raw = PQconnectStart(dsn.c_str());
  if (raw == nullptr) return Unexpected(Error("dbutil: postgres: connect: out of memory"));
  auto conn = std::make_unique<PgConn>(raw);
  if (conn->wake_fd < 0) {
    return Unexpected(Error(fmt::format("dbutil: postgres: eventfd: {}", std::strerror(errno))));
  }
  if (PQstatus(raw) == CONNECTION_BAD) return Unexpected(connError(raw, "connect"));
  std::optional<Clock::time_point> limit;
  // Applied here because libpq ignores connect_timeout when the connection is driven through
  // PQconnectPoll.
  if (connect_timeout) limit = Clock::now() + *connect_timeout;
  {
    auto wake = conn->wakeOn(ctx);
    // libpq asks callers to behave before the first PQconnectPoll as if it had returned
    // PGRES_POLLING_WRITING, that is, to wait for the socket to become writable.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) return Unexpected(connError(raw, "connect"));
      // Asked for anew on each round, since libpq may open another socket when it tries the next
      // address or host.
      int sock = PQsocket(raw);
      if (sock >= 0) {
        short ev = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        auto w = waitSocket(sock, ev, conn->wake_fd, ctx, limit);
        if (w == WaitOutcome::kDone) return Unexpected(ctx.Err());
        if (w == WaitOutcome::kTimeout) {
          return Unexpected(Error(fmt::format("dbutil: postgres: connect: timeout after {}",
                                              FormatDuration(*connect_timeout))));
        }
        if (w == WaitOutcome::kFailed) {
          return Unexpected(
              Error(fmt::format("dbutil: postgres: connect: poll: {}", std::strerror(errno))));
        }
      }
      st = PQconnectPoll(raw);
    }
  }
  // Lets PQflush return with data left over instead of blocking, which the send loop of run
  // depends on.
  if (PQsetnonblocking(raw, 1) != 0) return Unexpected(connError(raw, "connect"));
  // Notices ("drop cascades to ...") are not errors; keep them off stderr.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  // Runs after the wake registration above has gone out of scope, as run makes its own. A
  // connection whose settings could not be pinned is not handed out, because the text conversions
  // rely on them.
  auto setup = conn->run(ctx, kSessionSetup, nullptr);
  if (!setup) return Unexpected(Wrap(setup.error(), "dbutil: postgres: session setup"));
  return conn;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pool

struct PgPool::Impl {
  std::string dsn;
  std::optional<Duration> connect_timeout;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<PgConn>> idle;  // most recently used at the back
  // Counts idle connections, leased ones and those still being opened. Each path that drops a
  // connection must lower it once, or the pool would run out of slots under max_open.
  int64_t open = 0;
  // Zero or less means no limit.
  int64_t max_open = 0;
  int64_t max_idle = 2;
  Duration max_life{0};
  bool closed = false;

  // A lifetime of zero means connections do not age out. Age is tested when a connection is taken
  // or given back, so an idle one may stay open past its lifetime until then.
  bool expired(const PgConn& c) const {
    return max_life > Duration::zero() && Clock::now() - c.born >= max_life;
  }
  // Idle connections cannot exceed the open limit: max_idle 2 with max_open 1 gives 1, while with
  // max_open 0 it stays 2. A negative max_idle gives 0, so nothing is kept.
  size_t idleLimit() const {
    int64_t n = max_idle;
    if (max_open > 0 && n > max_open) n = max_open;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  // Takes an idle connection, or reserves a slot and opens one, or waits until either is possible.
  // The caller must hand the connection to release, which Lease does.
  Result<std::unique_ptr<PgConn>> acquire(const Context& ctx) {
    if (ctx.Done()) return Unexpected(ctx.Err());
    // Taking and dropping the mutex before notifying closes a gap: a waiter that has just found
    // ctx not done, but is not yet asleep in cv.wait, still holds the mutex, so the notification
    // cannot fall in between and be lost.
    auto wake = ctx.OnDone([this] {
      { std::lock_guard<std::mutex> lock(mu); }
      cv.notify_all();
    });
    // Closing a connection may touch the network, so rejected ones are collected here and
    // destroyed after the mutex is released.
    std::vector<std::unique_ptr<PgConn>> stale;
    std::unique_ptr<PgConn> found;
    Error err;
    {
      std::unique_lock<std::mutex> lock(mu);
      for (;;) {
        if (closed) {
          err = Error(kErrClosed);
          break;
        }
        if (ctx.Done()) {
          err = ctx.Err();
          break;
        }
        while (!idle.empty() && !found) {
          // The most recently used one is taken first, so surplus connections gather at the front,
          // where SetMaxIdleConns trims.
          auto c = std::move(idle.back());
          idle.pop_back();
          if (expired(*c) || PQstatus(c->conn) != CONNECTION_OK) {
            --open;
            stale.push_back(std::move(c));
          } else {
            found = std::move(c);
          }
        }
        if (found) break;
        if (max_open <= 0 || open < max_open) {
          // Reserved under the mutex but connected outside it, so that a slow connect does not
          // hold up other callers and the limit still holds. With max_open 3 and open 2, one
          // caller gets the slot and the next one waits.
          ++open;  // a slot for the connection opened below
          break;
        }
        cv.wait(lock);
      }
    }
    if (!stale.empty()) {
      stale.clear();
      // More slots may have come free than this caller uses.
      cv.notify_all();
    }
    if (!err.empty()) return Unexpected(std::move(err));
    if (found) return found;
    auto c = connectPg(dsn, connect_timeout, ctx);
    if (!c) {
      {
        std::lock_guard<std::mutex> lock(mu);
        // Gives the reserved slot back; without this, each failed connect would shrink the pool
        // for good.
        --open;
      }
      cv.notify_all();
      return Unexpected(c.error());
    }
    return c;
  }

  void release(std::unique_ptr<PgConn> c) {
    // A connection still inside a transaction is closed instead of kept, since the next user would
    // otherwise run within it. Closing it also makes the server roll back whatever was open.
    bool reusable = !c->broken && PQstatus(c->conn) == CONNECTION_OK &&
                    PQtransactionStatus(c->conn) == PQTRANS_IDLE;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!closed && reusable && !expired(*c) && idle.size() < idleLimit()) {
        idle.push_back(std::move(c));
      } else {
        --open;
      }
    }
    cv.notify_all();
    c.reset();  // closes a connection that was not kept, outside the lock
  }
};

namespace {

// A connection taken from the pool, given back on destruction.
class Lease {
 public:
  // Holds the pool by shared_ptr, so a lease that outlives the PgPool can still be given back.
  Lease(std::shared_ptr<PgPool::Impl> pool, std::unique_ptr<PgConn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  // The moved-from lease has a null conn_, so the connection is released once and not twice.
  Lease(Lease&&) noexcept = default;
  ~Lease() { Release(); }
  PgConn* operator->() const { return conn_.get(); }
  PgConn& operator*() const { return *conn_; }
  // May be called early, as PgTx::finish does; conn_ is null afterwards, so the destructor does
  // nothing more and the lease must not be dereferenced again.
  void Release() {
    if (conn_) pool_->release(std::move(conn_));
  }

 private:
  std::shared_ptr<PgPool::Impl> pool_;
  std::unique_ptr<PgConn> conn_;
};

Result<Lease> lease(const std::shared_ptr<PgPool::Impl>& pool, const Context& ctx) {
  auto c = pool->acquire(ctx);
  if (!c) return Unexpected(c.error());
  return Lease(pool, std::move(*c));
}

Result<int64_t> execOn(PgConn& c, const Context& ctx, std::string_view sql, const Args& args) {
  auto r = c.run(ctx, sql, &args);
  if (!r) return Unexpected(r.error());
  return rowsAffected(r->get());
}

Result<Rows> queryOn(PgConn& c, const Context& ctx, std::string_view sql, const Args& args) {
  auto r = c.run(ctx, sql, &args);
  if (!r) return Unexpected(r.error());
  return toRows(r->get());
}

// The lease ends on return, after the statement's results have been read. Consecutive calls may
// thus run on different connections, and session state set by one is not there for the next.
Result<int64_t> poolExec(const std::shared_ptr<PgPool::Impl>& pool, const Context& ctx,
                         std::string_view sql, const Args& args) {
  auto l = lease(pool, ctx);
  if (!l) return Unexpected(l.error());
  return execOn(**l, ctx, sql, args);
}

Result<Rows> poolQuery(const std::shared_ptr<PgPool::Impl>& pool, const Context& ctx,
                       std::string_view sql, const Args& args) {
  auto l = lease(pool, ctx);
  if (!l) return Unexpected(l.error());
  return queryOn(**l, ctx, sql, args);
}

// Keeps only the SQL text and sends it afresh on each call, on whichever connection the pool
// gives. Nothing is prepared on the server, so Close has just a flag to set.
class PgPoolStmt final : public Stmt {
 public:
  PgPoolStmt(std::shared_ptr<PgPool::Impl> pool, std::shared_ptr<WriteHealth> health,
             std::string sql)
      : pool_(std::move(pool)), health_(std::move(health)), sql_(std::move(sql)) {}
  Result<int64_t> Exec(const Context& ctx, const Args& args) override {
    if (closed_) return Unexpected(Error("dbutil: statement is closed"));
    Result<int64_t> r = poolExec(pool_, ctx, sql_, args);
    health_->Note(r);
    return r;
  }
  Result<Rows> Query(const Context& ctx, const Args& args) override {
    if (closed_) return Unexpected(Error("dbutil: statement is closed"));
    return poolQuery(pool_, ctx, sql_, args);
  }
  Status Close() override {
    closed_ = true;
    return Ok();
  }

 private:
  std::shared_ptr<PgPool::Impl> pool_;
  std::shared_ptr<WriteHealth> health_;
  std::string sql_;
  bool closed_ = false;
};

// Shared by a transaction and its statements, so a statement kept past the end of the transaction
// finds done set and reports kErrTxDone.
struct PgTxCore {
  PgTxCore(Lease l, Context c, std::shared_ptr<WriteHealth> h)
      : conn(std::move(l)), ctx(std::move(c)), health(std::move(h)) {}
  Lease conn;
  Context ctx;  // the context of Begin; it also bounds Commit and Rollback
  std::shared_ptr<WriteHealth> health;
  bool done = false;

  Status usable() const {
    // Must come first: once done is set the lease has been released, and conn-> would go through a
    // null pointer.
    if (done) return Unexpected(Error(kErrTxDone));
    if (conn->broken) {
      return Unexpected(Error("dbutil: postgres: the transaction's connection was dropped"));
    }
    return Ok();
  }
};

class PgTxStmt final : public Stmt {
 public:
  PgTxStmt(std::shared_ptr<PgTxCore> core, std::string sql)
      : core_(std::move(core)), sql_(std::move(sql)) {}
  Result<int64_t> Exec(const Context& ctx, const Args& args) override {
    if (auto st = core_->usable(); !st) return Unexpected(st.error());
    return execOn(*core_->conn, ctx, sql_, args);
  }
  Result<Rows> Query(const Context& ctx, const Args& args) override {
    if (auto st = core_->usable(); !st) return Unexpected(st.error());
    return queryOn(*core_->conn, ctx, sql_, args);
  }
  Status Close() override { return Ok(); }

 private:
  std::shared_ptr<PgTxCore> core_;
  std::string sql_;
};

class PgTx final : public Tx {
 public:
  explicit PgTx(std::shared_ptr<PgTxCore> core) : core_(std::move(core)) {}
  ~PgTx() override {
    // If Begin's context has already ended, run refuses to send the ROLLBACK. The connection then
    // goes back still inside its transaction, and release closes it, which ends the transaction on
    // the server.
    if (!core_->done) (void)Rollback();  // a destructor has nobody to tell
  }
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    if (auto st = core_->usable(); !st) return Unexpected(st.error());
    Result<int64_t> r = execOn(*core_->conn, ctx, sql, args);
    // Only the commit says the writes are stored; a failure says so at once.
    if (!r) core_->health->Note(r);
    return r;
  }
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    if (auto st = core_->usable(); !st) return Unexpected(st.error());
    return queryOn(*core_->conn, ctx, sql, args);
  }
  Result<std::unique_ptr<Stmt>> Prepare(const Context&, std::string_view sql) override {
    if (auto st = core_->usable(); !st) return Unexpected(st.error());
    return std::unique_ptr<Stmt>(std::make_unique<PgTxStmt>(core_, std::string(sql)));
  }
  Status Commit() override {
    Status st = finish("COMMIT");
    core_->health->Note(st);
    return st;
  }
  Status Rollback() override { return finish("ROLLBACK"); }

 private:
  Status finish(const char* verb) {
    if (core_->done) return Unexpected(Error(kErrTxDone));
    // Set before the verb is sent, so a COMMIT that fails also ends the transaction: a later call
    // gets kErrTxDone and the destructor does not try a rollback.
    core_->done = true;
    Status out = Ok();
    if (core_->conn->broken) {
      out = Unexpected(Error("dbutil: postgres: the transaction's connection was dropped"));
    } else {
      auto r = core_->conn->run(core_->ctx, verb, nullptr);
      if (!r) {
        out = Unexpected(r.error());
      } else if (std::strcmp(verb, "COMMIT") == 0 &&
                 std::strcmp(PQcmdStatus(r->get()), "ROLLBACK") == 0) {
        // The server answers COMMIT of a failed transaction by rolling it back.
        out = Unexpected(Error("dbutil: postgres: the transaction had failed and was rolled back"));
      }
    }
    // Released whatever the outcome, so a failed COMMIT does not hold its slot in the pool.
    core_->conn.Release();
    return out;
  }
  std::shared_ptr<PgTxCore> core_;
};

}  // namespace

// Checks the connection string but does not connect; an unreachable server shows up at the first
// statement. The string is parsed here also to find connect_timeout, which connectPg enforces
// itself: 1 becomes 2 s, 5 stays 5 s, and 0 leaves it unlimited.
Result<std::unique_ptr<PgPool>> PgPool::Open(std::string dsn, PgPoolOptions options) {
  char* errmsg = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &errmsg);
  if (parsed == nullptr) {
    std::string why = trimmed(errmsg != nullptr ? errmsg : "out of memory");
    if (errmsg != nullptr) PQfreemem(errmsg);
    return Unexpected(Error(fmt::format("dbutil: postgres: invalid connection string: {}", why)));
  }
  auto impl = std::make_shared<Impl>();
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr && *o->val != '\0') {
      auto secs = ParseInt(o->val, 10, 32);
      if (!secs) {
        PQconninfoFree(parsed);
        return Unexpected(Error(
            "dbutil: postgres: invalid connection string: connect_timeout is not an integer"));
      }
      // As libpq itself: at least two seconds, zero or less means none.
      if (*secs > 0) impl->connect_timeout = std::chrono::seconds(std::max<int64_t>(*secs, 2));
    }
  }
  PQconninfoFree(parsed);
  impl->dsn = std::move(dsn);
  impl->max_open = options.max_open;
  impl->max_idle = options.max_idle;
  impl->max_life = options.max_life;
  return std::unique_ptr<PgPool>(new PgPool(std::move(impl)));
}

// Leases and statements still alive hold the Impl: a leased connection is closed when it is given
// back, and a statement run later gets kErrClosed.
PgPool::~PgPool() { (void)Close(); }  // a destructor has nobody to tell

void PgPool::SetMaxOpenConns(int64_t n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->max_open = n;
}

void PgPool::SetMaxIdleConns(int64_t n) {
  // Declared outside the locked block so that the trimmed connections are closed after the mutex
  // is free.
  std::vector<std::unique_ptr<PgConn>> extra;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->max_idle = n;
    while (impl_->idle.size() > impl_->idleLimit()) {
      // The front holds the connections unused for longest.
      extra.push_back(std::move(impl_->idle.front()));
      impl_->idle.erase(impl_->idle.begin());
      --impl_->open;
    }
  }
  impl_->cv.notify_all();
}

void PgPool::SetConnMaxLifetime(Duration d) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->max_life = d;
}

PgPool::Stats PgPool::stats() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The first number includes the idle connections and the slots of those still connecting.
  return Stats{impl_->open, static_cast<int64_t>(impl_->idle.size())};
}

Result<int64_t> PgPool::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  Result<int64_t> r = poolExec(impl_, ctx, sql, args);
  write_health_->Note(r);
  return r;
}

Result<Rows> PgPool::Query(const Context& ctx, std::string_view sql, const Args& args) {
  return poolQuery(impl_, ctx, sql, args);
}

// Sends nothing to the server, so an error in the SQL appears at the first Exec or Query of the
// statement.
Result<std::unique_ptr<Stmt>> PgPool::Prepare(const Context&, std::string_view sql) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return Unexpected(Error(kErrClosed));
  }
  return std::unique_ptr<Stmt>(
      std::make_unique<PgPoolStmt>(impl_, write_health_, std::string(sql)));
}

Result<std::unique_ptr<Tx>> PgPool::Begin(const Context& ctx) {
  auto l = lease(impl_, ctx);
  if (!l) return Unexpected(l.error());
  // On failure the lease gives the connection back by itself. On success the core keeps ctx, so
  // Commit and Rollback are bounded by the context given here and not by one of their own.
  auto r = (*l)->run(ctx, "BEGIN", nullptr);
  if (!r) return Unexpected(r.error());
  auto core = std::make_shared<PgTxCore>(std::move(*l), ctx, write_health_);
  return std::unique_ptr<Tx>(std::make_unique<PgTx>(std::move(core)));
}

Status PgPool::Ping(const Context& ctx) {
  auto l = lease(impl_, ctx);
  if (!l) return Unexpected(l.error());
  // The server answers an empty text with an empty-query result, which run counts as a result, so
  // this is a full round trip without executing anything.
  auto r = (*l)->run(ctx, "", nullptr);
  if (!r) return Unexpected(r.error());
  return Ok();
}

Status PgPool::ProbeWrite(const Context& ctx) {
  // A transaction that takes an id commits with a record in the server's
  // log, flushed before the commit returns: it meets a full disk as any
  // write does, and changes no data.
  return InTx(ctx, [&ctx](Querier& q) -> Status {
    auto r = q.Query(ctx, "SELECT txid_current()");
    if (!r) return Unexpected(r.error());
    return Ok();
  });
}

Status PgPool::Close() {
  std::vector<std::unique_ptr<PgConn>> idle;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return Ok();
    impl_->closed = true;
    // Moved out so that the connections close after the mutex is released. Leased ones stay
    // counted in open until release sees closed and drops them.
    idle.swap(impl_->idle);
    impl_->open -= static_cast<int64_t>(idle.size());
  }
  // Wakes callers waiting for a connection, who then find closed set and return kErrClosed.
  impl_->cv.notify_all();
  return Ok();
}

// ---------------------------------------------------------------------------
// Text forms

namespace {

// Reads exactly n decimal digits at pos; too short a text or another character gives false and
// leaves out as it was.
bool digits(std::string_view s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Parses the ISO form the session settings pin. For "2024-01-02 03:04:05.123+05:30" the local time
// is read first, then the offset of 19800 s is subtracted, giving 2024-01-01 21:34:05.123 UTC. A
// date alone means midnight, and a missing offset means UTC. Words such as "infinity" fail as a
// bad year. The index advances only after digits has confirmed the characters, so it does not pass
// the end of the text.
Result<Time> ParsePgTimestamp(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Unexpected(
        Error(fmt::format("dbutil: postgres: parse timestamp {}: {}", Quote(text), why)));
  };
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // Years have at least four digits and may have more, so the length is measured instead of
  // assumed.
  if (i < 4) return bad("bad year");
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nsec = 0;
  if (!digits(text, 0, i, &year)) return bad("bad year");
  if (i >= text.size() || text[i] != '-' || !digits(text, i + 1, 2, &month)) {
    return bad("bad month");
  }
  i += 3;
  if (i >= text.size() || text[i] != '-' || !digits(text, i + 1, 2, &day)) return bad("bad day");
  i += 3;
  if (i < text.size() && (text[i] == ' ' || text[i] == 'T') && i + 1 < text.size() &&
      text[i + 1] >= '0' && text[i + 1] <= '9') {
    if (!digits(text, i + 1, 2, &hour) || i + 3 >= text.size() || text[i + 3] != ':' ||
        !digits(text, i + 4, 2, &minute) || i + 6 >= text.size() || text[i + 6] != ':' ||
        !digits(text, i + 7, 2, &second)) {
      return bad("bad time of day");
    }
    i += 9;
    if (i < text.size() && text[i] == '.') {
      ++i;
      size_t start = i;
      // The weight of the first fraction digit in nanoseconds. ".123" gives 100000000 + 20000000 +
      // 3000000 = 123000000. After nine digits the scale reaches 0 and further digits are skipped,
      // not rounded.
      int64_t scale = 100000000;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (scale > 0) {
          nsec += (text[i] - '0') * scale;
          scale /= 10;
        }
        ++i;
      }
      if (i == start) return bad("bad fraction");
    }
  }
  int64_t offset = 0;
  if (i < text.size() && text[i] == 'Z') {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    // Minutes and seconds of the offset are optional: "+02", "+05:30" and "+00:19:32" are all
    // accepted.
    int64_t oh = 0, om = 0, os = 0;
    if (!digits(text, i + 1, 2, &oh)) return bad("bad offset");
    i += 3;
    if (i < text.size() && text[i] == ':') {
      if (!digits(text, i + 1, 2, &om)) return bad("bad offset");
      i += 3;
      if (i < text.size() && text[i] == ':') {
        if (!digits(text, i + 1, 2, &os)) return bad("bad offset");
        i += 3;
      }
    }
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  if (text.substr(i) == " BC") {
    // There is no year 0 before 1 AD, so 1 BC becomes 0 and 44 BC becomes -43.
    year = 1 - year;
    i = text.size();
  }
  if (i != text.size()) return bad("unexpected text after the value");
  // Hour 24 and second 60 are let through to Time::Date.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60) {
    return bad("field out of range");
  }
  Time t =
      Time::Date(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                 static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second), nsec);
  // The offset is how far local time is ahead of UTC, hence the subtraction; "-03" has offset
  // -10800 and moves the time three hours later.
  return t - std::chrono::seconds(offset);
}

// Accepts the hex form only, which the session setup pins through bytea_output: \x4869 decodes to
// the two bytes "Hi". The older escape form is refused, not passed on as if it were data.
Result<std::string> DecodePgBytea(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x') {
    return Unexpected(Error("dbutil: postgres: bytea value is not in hex form"));
  }
  auto out = HexDecode(text.substr(2));
  if (!out) return Unexpected(Wrap(out.error(), "dbutil: postgres: bytea"));
  return out;
}

}  // namespace qmhub::dbutil
