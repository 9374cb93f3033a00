/*
 * Wraps SQLite connections and prepared statements in move-only owners and turns engine return
 * codes into results carrying a message. A connection is opened, keyed, then used to prepare
 * statements; the key has to be set before anything reads an encrypted file. A statement is bound,
 * then stepped, and its columns hold a row only after a step that returned true. It borrows the
 * connection's handle just to fetch error texts.
 */
#include "db/connection.hpp"

#include <utility>

#include "db/fault_vfs.hpp"

namespace quorvel::db {

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void Connection::close() {
  if (handle_ != nullptr) {
    // This form of close accepts statements not yet finalized: the engine keeps the connection
    // alive until the last of them is gone.
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  // Comes before the open because the null VFS name below picks whichever file system is the
  // default at that moment.
  install_fault_vfs();
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The text is copied first because closing frees it; without a handle the code's generic text
    // serves.
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return fail(message);
  }
  sqlite3_extended_result_codes(handle, 0);
  return Connection(handle);
}

Status Connection::key(std::string_view passphrase) {
  if (handle_ == nullptr) return fail(last_error());
  if (sqlite3_key_v2(handle_, "main", passphrase.data(), static_cast<int>(passphrase.size())) != SQLITE_OK)
    return fail(last_error());
  return {};
}

std::string Connection::last_error() const {
  return handle_ != nullptr ? sqlite3_errmsg(handle_) : "database connection is closed";
}

Status Connection::execute(std::string_view sql) {
  if (handle_ == nullptr) return fail(last_error());
  // The engine call needs zero-terminated text, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(error);
  }
  return {};
}

Status Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt.failure();
  if (auto bound = stmt->bind_all(params); !bound) return bound;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.failure();
    if (!*row) return {};
  }
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (handle_ == nullptr) return fail(last_error());
  sqlite3_stmt* stmt = nullptr;
  // The null tail pointer means that anything after the first statement in sql is ignored.
  int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(handle_));
  return Statement(handle_, stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }
int Connection::changes() const { return sqlite3_changes(handle_); }

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Status Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const auto& s = std::get<std::string>(value);
    // The engine takes its own copy here, so value may be gone before the first step.
    rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return {};
}

Status Statement::bind_in_place(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
    return fail(sqlite3_errmsg(db_));
  return {};
}

Status Statement::bind_all(const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Parameters count from 1, so values[0] fills ?1; the first failure ends the loop with the
    // later ones unbound.
    if (auto s = bind(static_cast<int>(i + 1), values[i]); !s) return s;
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Status Statement::reset() {
  sqlite3_reset(stmt_);
  // Resetting alone would keep the old values; cleared parameters read as NULL until bound again.
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }
bool Statement::column_is_null(int index) const { return column_type(index) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  // The text is fetched before the size: the first call may convert the value to UTF-8, and the
  // size must count that form. SQL NULL gives a null pointer and so an empty string.
  const auto* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
                         : std::string();
}

Value Statement::column(int index) const {
  // Blobs share the default branch with text, so their bytes come back as a string.
  switch (column_type(index)) {
    case SQLITE_INTEGER:
      return column_int64(index);
    case SQLITE_FLOAT:
      return column_double(index);
    case SQLITE_NULL:
      return std::monostate{};
    default:
      return column_text(index);
  }
}

}  // namespace quorvel::db
