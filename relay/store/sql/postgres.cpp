/*
 * Runs a store's statements on PostgreSQL through libpq, over connections lent out by a bounded
 * pool. Statement text is turned into `$N` form, bound values stay in the statement object, and
 * the server-side statement is prepared when it first runs. Inside a transaction, send() queues
 * work in libpq's pipeline without waiting, and settle() later reads the answers in order and
 * leaves pipeline mode. The synchronous libpq calls do not work in that mode, so a new
 * preparation, exec(), commit() and rollback() settle the queue first, and a queued statement's
 * failure surfaces there rather than at send().
 */
#include "relay/store/sql/postgres.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "text/hex.hpp"

namespace nolvi::relay::sql {
namespace {

// PostgreSQL's type numbers for what the statements bind.
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kBytea = 17;

// A null pointer gives an empty string. libpq ends its messages with a newline, which would
// otherwise end up inside the failure text.
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The highest `$N` in a statement in PostgreSQL's form.
int parameter_count(std::string_view sql) {
  int most = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // A doubled quote inside a literal flips this twice and so leaves it right. For `a = $2 AND b
    // = $1 AND c = '$9'` the result is 2, because the quoted `$9` is passed over.
    if (sql[i] == '\'') quoted = !quoted;
    if (quoted || sql[i] != '$') continue;
    int n = 0;
    std::size_t j = i + 1;
    while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + (sql[j++] - '0');
    most = std::max(most, n);
  }
  return most;
}

// One statement with its bound values and, once it has run, its result and a cursor over the rows.
// It holds a reference to the connection, which must outlive it.
class PgStatement final : public Statement {
 public:
  // params_ is sized from sql_, not from the argument that was moved away, so sql_ has to stay
  // declared before params_. Slots nobody binds go out as untyped nulls.
  PgStatement(PgConnection& c, std::string sql)
      : conn_(c), sql_(std::move(sql)), params_(static_cast<std::size_t>(parameter_count(sql_))) {}

  StoreResult<void> bind(int i, std::int64_t v) override {
    return set(i, kInt8, std::to_string(v), 0);
  }
  StoreResult<void> bind(int i, std::string_view v) override {
    return set(i, kText, std::string(v), 0);
  }
  StoreResult<void> bind_null(int i) override {
    // An untyped null is sent with type 0, which leaves the server to infer the type. The types
    // are part of the key for prepared statements, so this prepares a separate statement from one
    // bound with a typed value.
    if (auto r = slot(i); !r) return std::unexpected(r.error());
    params_[static_cast<std::size_t>(i - 1)] = Param{};
    return {};
  }
  // Naming the kind gives the null the same type number as a real value of that kind, so both
  // share one prepared statement.
  StoreResult<void> bind_null(int i, Kind kind) override {
    if (auto r = slot(i); !r) return std::unexpected(r.error());
    params_[static_cast<std::size_t>(i - 1)] = Param{kind == Kind::Integer ? kInt8
                                                     : kind == Kind::Text  ? kText
                                                                           : kBytea,
                                                     {},
                                                     true,
                                                     0};
    return {};
  }
  StoreResult<void> bind_blob(int i, std::span<const std::uint8_t> v) override {
    // The trailing 1 marks binary format: the bytes go as they are, with their length, and need no
    // escaping even when they hold zeros.
    return set(i, kBytea, std::string(reinterpret_cast<const char*>(v.data()), v.size()), 1);
  }

  StoreResult<bool> step() override {
    // The first step executes and later ones only move the cursor. With two rows, row_ goes -1, 0,
    // 1, 2 and the calls return true, true, false; after that row_ stays at 2 and the answer stays
    // false.
    if (!ran_) {
      if (auto r = execute(); !r) return std::unexpected(r.error());
    }
    if (row_ < rows_) ++row_;
    return row_ < rows_;
  }
  StoreResult<void> run() override {
    if (!ran_) return execute();
    return {};
  }
  StoreResult<void> send() override {
    // Queued only inside an open transaction; otherwise this is a plain run(). After queueing,
    // ran_ stays false and there are no rows or affected count to read, so this suits statements
    // whose outcome matters only as success or failure.
    if (ran_ || !conn_.in_transaction()) return run();
    const Arrays a = arrays();
    auto r = conn_.run_prepared(sql_, a.types, a.values, a.lengths, a.formats, false);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // Lets the statement run again. The bound values are kept, so only those that change need
  // binding anew.
  StoreResult<void> reset() override {
    ran_ = false;
    result_ = PgResult();
    rows_ = 0;
    row_ = -1;
    return {};
  }

  // libpq also answers 1 when there is no result or the row is out of range, so a column read
  // before the first step or after the last row counts as null.
  bool column_null(int c) const override { return PQgetisnull(result_.get(), row_, c) != 0; }
  std::int64_t column_int64(int c) const override {
    if (column_null(c)) return 0;
    const char* v = PQgetvalue(result_.get(), row_, c);
    // Results arrive as text, where a boolean is `t` or `f`; these are mapped to 1 and 0 before
    // the number parser sees them.
    if (v[0] == 't' && v[1] == '\0') return 1;
    if (v[0] == 'f' && v[1] == '\0') return 0;
    return std::strtoll(v, nullptr, 10);
  }
  std::optional<std::string> column_text(int c) const override {
    if (column_null(c)) return std::nullopt;
    return std::string(PQgetvalue(result_.get(), row_, c),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row_, c)));
  }
  std::optional<std::vector<std::uint8_t>> column_blob(int c) const override {
    if (column_null(c)) return std::nullopt;
    const char* v = PQgetvalue(result_.get(), row_, c);
    const auto n = static_cast<std::size_t>(PQgetlength(result_.get(), row_, c));
    std::vector<std::uint8_t> out;
    // A bytea in a text result is written as `\x` and two hex digits per byte: `\x0aff` has n = 6
    // and gives the two bytes 10 and 255. A column of another type is copied byte for byte below.
    if (PQftype(result_.get(), c) == kBytea && n >= 2 && v[0] == '\\' && v[1] == 'x') {
      out.reserve((n - 2) / 2);
      for (std::size_t i = 2; i + 1 < n; i += 2) {
        out.push_back(static_cast<std::uint8_t>(nolvi::text::hex_digit_value(v[i]) * 16 +
                                                nolvi::text::hex_digit_value(v[i + 1])));
      }
      return out;
    }
    out.assign(v, v + n);
    return out;
  }
  std::int64_t affected() const override { return affected_; }

 private:
  struct Param {
    Oid type = 0;
    std::string bytes;
    bool null = true;
    int format = 0;
  };

  StoreResult<void> slot(int i) {
    // Parameters count from 1, as in `$1`, while params_ counts from 0. Every bind passes through
    // this check before it indexes.
    if (i < 1 || static_cast<std::size_t>(i) > params_.size()) {
      return std::unexpected(StoreFailure{fmt::format("no parameter {} in the statement", i)});
    }
    return {};
  }
  StoreResult<void> set(int i, Oid type, std::string bytes, int format) {
    if (auto r = slot(i); !r) return r;
    params_[static_cast<std::size_t>(i - 1)] = Param{type, std::move(bytes), false, format};
    return {};
  }

  // The parameters as libpq takes them, pointing into params_.
  struct Arrays {
    std::vector<unsigned> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
  };
  // The pointers stay good only until the next bind or the end of the statement. A null pointer
  // means SQL null, whereas an empty value keeps a non-null pointer with length 0.
  Arrays arrays() const {
    Arrays a;
    for (const Param& p : params_) {
      a.types.push_back(p.type);
      a.values.push_back(p.null ? nullptr : p.bytes.data());
      a.lengths.push_back(static_cast<int>(p.bytes.size()));
      a.formats.push_back(p.format);
    }
    return a;
  }

  StoreResult<void> execute() {
    const Arrays a = arrays();
    auto r = conn_.run_prepared(sql_, a.types, a.values, a.lengths, a.formats);
    // On failure ran_ is still false, so a later step() or run() tries again instead of reading an
    // old result.
    if (!r) return std::unexpected(r.error());
    result_ = std::move(*r);
    ran_ = true;
    rows_ = PQntuples(result_.get());
    row_ = -1;
    // The count comes as text and is empty for commands that have none, which gives 0.
    const char* tuples = PQcmdTuples(result_.get());
    affected_ = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
    return {};
  }

  PgConnection& conn_;
  std::string sql_;
  std::vector<Param> params_;
  PgResult result_;
  bool ran_ = false;
  int rows_ = 0;
  int row_ = -1;
  std::int64_t affected_ = 0;
};

}  // namespace

// Frees the result held so far, then takes the other's and leaves it null, so each PGresult is
// cleared once.
PgResult& PgResult::operator=(PgResult&& o) noexcept {
  if (this != &o) {
    if (r_) PQclear(r_);
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}

PgResult::~PgResult() {
  if (r_) PQclear(r_);
}

// Turns `a = ?1 AND b = '?'` into `a = $1 AND b = '?'`: the number after the mark is kept and
// quoted text is untouched. One character replaces one, so the length does not change.
std::string postgres_text(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool quoted = false;
  for (char c : sql) {
    if (c == '\'') quoted = !quoted;
    out.push_back(!quoted && c == '?' ? '$' : c);
  }
  return out;
}

StoreResult<std::unique_ptr<PgConnection>> PgConnection::open(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  if (!c) return std::unexpected(StoreFailure{"the database could not be reached"});
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it. PQfinish is
    // needed even for a connection that failed to open.
    std::string why = trimmed(PQerrorMessage(c));
    PQfinish(c);
    return std::unexpected(StoreFailure{"the database could not be reached: " + why});
  }
  // Notices (an index that exists already) are not the relay's log lines.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<PgConnection>(new PgConnection(c));
}

PgConnection::~PgConnection() {
  if (conn_) PQfinish(conn_);
}

// broken_ covers what libpq's status does not show: the socket may look fine while the answers no
// longer line up with the statements sent.
bool PgConnection::healthy() const { return !broken_ && PQstatus(conn_) == CONNECTION_OK; }

// Sorts an error by its SQLSTATE. Without a result there is no code, so both flags stay false and
// the text comes from the connection.
StoreFailure PgConnection::failure_of(const PGresult* r) const {
  StoreFailure f;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const std::string code = state ? state : "";
  f.text = trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
  if (f.text.empty()) f.text = trimmed(PQerrorMessage(conn_));
  if (f.text.empty()) f.text = "the database gave no answer";
  // Two transactions that both found a row missing and both inserted it:
  // the loser, run again, finds it and answers as a repeat.
  f.conflict = code == "40001" || code == "40P01" || code == "23505";
  f.disk_full = code == "53100";
  return f;
}

StoreResult<std::string> PgConnection::prepared_name(const std::string& sql,
                                                     const std::vector<unsigned>& types) {
  // The same text with other parameter types needs its own prepared statement, so the key is the
  // text, a zero byte and the types, such as `20,25,`.
  std::string key = sql;
  key.push_back('\0');
  for (unsigned t : types) key += std::to_string(t) + ",";
  auto it = prepared_.find(key);
  if (it != prepared_.end()) return it->second;
  // Prepared on its own, after what was sent: a statement is only named
  // once the server has it.
  if (piped_) {
    if (auto r = settle(); !r) return std::unexpected(r.error());
  }
  // Entries are added only after the server accepts the statement, so a failed attempt leaves its
  // name free for the next one.
  std::string name = "s" + std::to_string(prepared_.size() + 1);
  PgResult p(PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()),
                       reinterpret_cast<const Oid*>(types.data())));
  if (!p.get() || PQresultStatus(p.get()) != PGRES_COMMAND_OK) {
    return std::unexpected(failure_of(p.get()));
  }
  prepared_.emplace(std::move(key), name);
  return name;
}

StoreResult<PgResult> PgConnection::run_prepared(const std::string& sql,
                                                 const std::vector<unsigned>& types,
                                                 const std::vector<const char*>& values,
                                                 const std::vector<int>& lengths,
                                                 const std::vector<int>& formats, bool wait) {
  auto name = prepared_name(sql, types);
  if (!name) return std::unexpected(name.error());
  // piped_ is read after prepared_name(), which may have settled the queue and left pipeline mode;
  // in that case the pipeline is entered again here. If it cannot be entered, the statement runs
  // synchronously below.
  if (!wait && in_transaction_ && (piped_ || PQenterPipelineMode(conn_) == 1)) {
    piped_ = true;
    if (!queue(*name, values, lengths, formats)) return std::unexpected(failure_of(nullptr));
    return PgResult();
  }
  if (piped_) {
    // The statement goes after those sent, and their answers come first.
    (void)queue(*name, values, lengths, formats);
    // settle() returns the last answer, which is this statement's own, unless an earlier queued
    // one failed. A failed queue() has set broken_, so settle() reports an error then too.
    return settle();
  }
  PgResult r(PQexecPrepared(conn_, name->c_str(), static_cast<int>(values.size()), values.data(),
                            lengths.data(), formats.data(), 0));
  const auto status = r.get() ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(failure_of(r.get()));
  }
  return r;
}

bool PgConnection::queue(const std::string& name, const std::vector<const char*>& values,
                         const std::vector<int>& lengths, const std::vector<int>& formats) {
  // libpq copies the parameters into its output buffer here.
  if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(),
                          lengths.data(), formats.data(), 0) != 1) {
    broken_ = true;
    return false;
  }
  ++sent_;
  return true;
}

StoreResult<PgResult> PgConnection::settle() {
  // Both are cleared before anything can fail, so a rollback() that follows a failed settle does
  // not settle again.
  const int queued = std::exchange(sent_, 0);
  piped_ = false;
  std::optional<StoreFailure> failed;
  PgResult last;
  // The sync point makes the server flush its answers, and it ends the skipping that follows a
  // failure. With three statements queued, three answers are read, each closed by a null, and then
  // one sync result.
  if (PQpipelineSync(conn_) != 1) broken_ = true;
  for (int i = 0; i < queued && !broken_; ++i) {
    PgResult r(PQgetResult(conn_));
    if (!r.get()) {
      broken_ = true;
      break;
    }
    const auto status = PQresultStatus(r.get());
    // After a failure the server skips the rest (PGRES_PIPELINE_ABORTED):
    // the first failure is the one to tell.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !failed) {
      failed = failure_of(r.get());
    }
    // A statement's answer ends with a null result.
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    last = std::move(r);
  }
  if (!broken_) {
    PgResult sync(PQgetResult(conn_));
    if (!sync.get() || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) broken_ = true;
  }
  // libpq refuses to leave pipeline mode while answers are unread, so this comes after the sync
  // result has been taken.
  if (PQexitPipelineMode(conn_) != 1) broken_ = true;
  // A statement's own failure is told before a lost connection, since it carries the conflict and
  // disk_full flags.
  if (failed) return std::unexpected(*failed);
  if (broken_) return std::unexpected(StoreFailure{"the database's answers were lost"});
  return last;
}

// Nothing is sent yet: the parameter types are known only once values are bound, so preparing
// waits for the first run.
StoreResult<std::unique_ptr<Statement>> PgConnection::prepare_cached(std::string_view sql) {
  return std::make_unique<PgStatement>(*this, postgres_text(sql));
}

// The text goes to the server as written, without the `?` conversion. If a statement queued
// earlier failed, that failure is returned and this text is not run.
StoreResult<void> PgConnection::exec(std::string_view sql) {
  if (piped_) {
    if (auto r = settle(); !r) return std::unexpected(r.error());
  }
  PgResult r(PQexec(conn_, std::string(sql).c_str()));
  const auto status = r.get() ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(failure_of(r.get()));
  }
  return {};
}

StoreResult<void> PgConnection::begin() {
  if (auto r = exec("BEGIN ISOLATION LEVEL READ COMMITTED"); !r) return r;
  in_transaction_ = true;
  return {};
}

StoreResult<void> PgConnection::commit() {
  // Cleared whatever the outcome, so a later send() on this connection runs at once instead of
  // being queued.
  in_transaction_ = false;
  PgResult r;
  if (piped_) {
    // The commit goes with the statements sent before it: one round trip,
    // and the answer is still the commit's own, waited for.
    if (PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
      broken_ = true;
    } else {
      // Counted like any queued statement, so settle() reads the commit's answer last and hands it
      // back.
      ++sent_;
    }
    auto settled = settle();
    if (!settled) {
      // When a queued statement fails, the server skips the COMMIT as well and the transaction
      // stays open in its failed state; the rollback ends it.
      rollback();
      return std::unexpected(settled.error());
    }
    r = std::move(*settled);
  } else {
    r = PgResult(PQexec(conn_, "COMMIT"));
  }
  const auto status = r.get() ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK) {
    auto f = failure_of(r.get());
    rollback();
    return std::unexpected(f);
  }
  // A transaction that failed part-way answers COMMIT with ROLLBACK.
  if (std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0) {
    return std::unexpected(StoreFailure{"the transaction was rolled back"});
  }
  return {};
}

void PgConnection::rollback() {
  in_transaction_ = false;
  // What was sent is answered (and, after a failure, skipped) first.
  if (piped_) (void)settle();
  // The outcome is not reported; the wrapper is there to free the result.
  PgResult r(PQexec(conn_, "ROLLBACK"));
}

// A size of 0 is raised to 1, since take() would otherwise wait for ever.
StoreResult<std::unique_ptr<PgPool>> PgPool::open(std::string url, std::size_t size) {
  std::unique_ptr<PgPool> pool(new PgPool(std::move(url), std::max<std::size_t>(size, 1)));
  // One connection at once, so that a database that cannot be reached is
  // said at the start.
  auto first = PgConnection::open(pool->url_);
  if (!first) return std::unexpected(first.error());
  pool->idle_.push_back(std::move(*first));
  pool->open_ = 1;
  return pool;
}

StoreResult<PgPool::Lease> PgPool::take() {
  std::unique_lock lock(mu_);
  // open_ counts idle connections, lent ones and those still being opened. The wait has no time
  // limit: with size_ at 2 and both lent out, the caller sleeps until one comes back or a slot is
  // freed.
  free_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    if (c->healthy()) return Lease(*this, std::move(c));
    // A connection the server ended is replaced.
    --open_;
  }
  // The slot is claimed before the lock is released, so other threads cannot go past size_ while
  // this one connects. Connecting can be slow, and without the lock held others can still take and
  // return connections.
  ++open_;
  lock.unlock();
  auto c = PgConnection::open(url_);
  if (!c) {
    lock.lock();
    // The claimed slot is given up and one waiter woken, who may then try to open a connection
    // itself.
    --open_;
    free_.notify_one();
    return std::unexpected(c.error());
  }
  return Lease(*this, std::move(*c));
}

void PgPool::give_back(std::unique_ptr<PgConnection> c) {
  {
    std::lock_guard lock(mu_);
    if (c->healthy()) {
      idle_.push_back(std::move(c));
    } else {
      // An unhealthy connection is not kept; its slot is freed, and the connection is closed when
      // c goes out of scope, after the lock is released.
      --open_;
    }
  }
  // Either branch satisfies the condition take() waits on, so a waiter is woken in both cases.
  free_.notify_one();
}

// A lease that no longer holds a connection gives nothing back. The pool must outlive its leases,
// as this calls into it.
PgPool::Lease::~Lease() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
}

}  // namespace nolvi::relay::sql
