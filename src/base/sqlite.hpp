#pragma once
// A thin RAII layer over the SQLite C API: connections, prepared statements
// with positional parameters, typed column reads. Errors carry SQLite's
// result code; nothing here throws.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/result.hpp"

namespace base::sqlite {

struct Error {
  int code = SQLITE_ERROR;  // extended result code
  std::string message;
  int primary() const { return code & 0xff; }
};

template <class T>
using Result = base::Result<T, Error>;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind_null(int index);

  // True while a row is available, false when the statement is done.
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Result<void> run();

  std::int64_t column_int64(int col) const;
  // None for NULL.
  std::optional<std::string> column_text(int col) const;

  // Back to its start with no parameters bound, releasing any read it holds.
  void reset();

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error error(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement from the connection's cache, reset when the lease ends so that
// no half-read statement keeps a transaction open.
class CachedStatement {
 public:
  explicit CachedStatement(Statement& s) : s_(&s) {}
  CachedStatement(CachedStatement&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement() {
    if (s_ != nullptr) s_->reset();
  }
  Result<void> bind(int index, std::int64_t value) { return s_->bind(index, value); }
  Result<void> bind(int index, std::string_view value) { return s_->bind(index, value); }
  Result<void> bind_null(int index) { return s_->bind_null(index); }
  Result<bool> step() { return s_->step(); }
  Result<void> run() { return s_->run(); }
  std::int64_t column_int64(int col) const { return s_->column_int64(col); }
  std::optional<std::string> column_text(int col) const { return s_->column_text(col); }

 private:
  Statement* s_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)), fault_(std::move(o.fault_)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  static Result<Connection> open(const std::string& path, int flags);

  // Runs a script of statements without parameters.
  Result<void> exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // Prepared once per connection and kept for reuse (fixed query texts only).
  Result<CachedStatement> cached(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool is_open() const { return db_ != nullptr; }
  void close();
  sqlite3* handle() const { return db_; }

  // Tests: a statement (or script) whose text makes the hook answer true
  // fails with SQLITE_IOERR instead of running.
  using FaultHook = std::function<bool(std::string_view sql)>;
  void set_fault_hook(FaultHook hook) { fault_ = std::move(hook); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  bool faulted(std::string_view sql) const { return fault_ && fault_(sql); }
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Statement> cache_;
  FaultHook fault_;
};

// A transaction that rolls back unless committed, so every early return
// leaves the database as it was.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& c, const char* sql = "BEGIN DEFERRED");
  Transaction(Transaction&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }
  // A failed commit that leaves the transaction open rolls it back.
  Result<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection& c) : c_(&c) {}
  Connection* c_;
};

}  // namespace base::sqlite
