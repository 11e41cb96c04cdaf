/*
 * Runs SQLite through owning handles and turns its return codes into Result values. A Connection
 * prepares a Statement or lends one from its cache; the caller then binds, steps and reads
 * columns. A failed call comes back as an Error holding its own copy of the message. A Transaction
 * only borrows its Connection, which must outlive it and stay at the same address.
 */
#include "base/sqlite.hpp"

namespace base::sqlite {
namespace {

Error error_of(sqlite3* db, int rc) {
  Error e;
  e.code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The connection's last error can lag behind for some calls (e.g. bind);
  // trust the returned code's primary part.
  if ((e.code & 0xff) != (rc & 0xff)) e.code = rc;
  e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}

}  // namespace

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::error(int rc) const { return error_of(db_, rc); }

Result<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return base::err(error(rc));
  return {};
}

Result<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return base::err(error(rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return base::err(error(rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Taken before the reset, because later calls on the connection can replace its last error.
  Error e = error(rc);
  sqlite3_reset(stmt_);
  return base::err(std::move(e));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return base::err(r.error());
    if (!r.value()) return {};
  }
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<std::string> Statement::column_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Read after the conversion to text, so this is the length in UTF-8 bytes; building the string
  // from it keeps embedded NULs.
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return std::string();
  return std::string(p, static_cast<std::size_t>(n));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bindings, so without this the next user of a cached statement would
  // inherit old parameters.
  sqlite3_clear_bindings(stmt_);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    fault_ = std::move(o.fault_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Finalizes the cached statements while the connection is still open. Leases from cached() point
  // into this map, so they must have ended by now.
  cache_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, and the message lives in it, so the error is
    // read before the handle is closed.
    Error e = error_of(db, rc);
    sqlite3_close_v2(db);
    return base::err(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

namespace {
Error injected() { return Error{SQLITE_IOERR, "injected fault"}; }
}  // namespace

Result<void> Connection::exec(const char* sql) {
  if (faulted(sql)) return base::err(injected());
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::err(error_of(db_, rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (faulted(sql)) return base::err(injected());
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::err(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
  if (faulted(sql)) return base::err(injected());
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return base::err(error_of(db_, rc));
    }
    it = cache_.emplace(std::string(sql), Statement(db_, stmt)).first;
  }
  // Map entries stay in place when the map grows, so the lease's pointer remains valid. Two leases
  // on the same text share one statement and the end of either resets it, so end one before taking
  // the next.
  return CachedStatement(it->second);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Result<Transaction> Transaction::begin(Connection& c, const char* sql) {
  if (auto r = c.exec(sql); !r.ok()) return base::err(r.error());
  return Transaction(c);
}

Result<void> Transaction::commit() {
  if (c_ == nullptr) return {};
  auto r = c_->exec("COMMIT");
  if (!r.ok()) {
    rollback();
    return base::err(r.error());
  }
  c_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (c_ == nullptr) return;
  // Some errors make SQLite roll back by itself, and another ROLLBACK would then fail; autocommit
  // is 0 only while a transaction is open. SQLite is called directly instead of through exec(), so
  // a fault hook cannot block the rollback.
  if (c_->handle() != nullptr && sqlite3_get_autocommit(c_->handle()) == 0) {
    sqlite3_exec(c_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  c_ = nullptr;
}

}  // namespace base::sqlite
