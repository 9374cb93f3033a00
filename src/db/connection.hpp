#pragma once
// A thin owner of one SQLCipher connection and its prepared statements. Values always travel as
// bound parameters; errors come back as the engine's own message.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace quorvel::db {

// A value bound to or read from a statement. std::monostate is SQL NULL.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

class Statement;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens read-write, creating the file when missing, without the engine's own connection mutex
  // (callers serialise through AppState's lock).
  static Result<Connection> open(const std::filesystem::path& path);

  bool is_open() const { return handle_ != nullptr; }
  sqlite3* handle() const { return handle_; }
  void close();

  // Keys the connection with a passphrase, as "PRAGMA key = '<passphrase>'" does. The engine reads
  // the text in place and keeps no copy of it.
  Status key(std::string_view passphrase);

  // Runs one or more statements that take no parameters.
  Status execute(std::string_view sql);
  // Runs one statement with bound parameters, stepping it to completion.
  Status execute(std::string_view sql, const std::vector<Value>& params);
  Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  std::string last_error() const;

 private:
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_ = nullptr;
};

class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status bind(int index, const Value& value);  // 1-based
  Status bind_all(const std::vector<Value>& values);
  // Binds text that the engine reads in place, without a copy of its own: for a secret held in a
  // wiping buffer, which must outlive every step of the statement.
  Status bind_in_place(int index, std::string_view text);
  // True while a row is available; false when done; a failure with the engine's message.
  Result<bool> step();
  Status reset();

  int column_count() const;
  int column_type(int index) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  Value column(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  bool column_is_null(int index) const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace quorvel::db
