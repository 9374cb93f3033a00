#pragma once
// One write transaction on a connection: begun with BEGIN IMMEDIATE (the write lock taken at once,
// so it cannot fail half-way for want of it), rolled back unless committed. A process that dies
// inside it leaves the hot journal that the next open rolls back: the rows appear all or none.
#include "db/connection.hpp"
#include "support/result.hpp"

namespace quorvel::db {

class Transaction {
 public:
  static Result<Transaction> begin(Connection& db) {
    if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun) return begun.failure();
    return Transaction(db);
  }
  ~Transaction() {
    if (db_ != nullptr) (void)db_->execute("ROLLBACK");
  }
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Makes the rows durable; on a failure they are rolled back.
  Status commit() {
    Connection* db = db_;
    db_ = nullptr;
    if (auto done = db->execute("COMMIT"); !done) {
      (void)db->execute("ROLLBACK");
      return done;
    }
    return {};
  }

 private:
  explicit Transaction(Connection& db) : db_(&db) {}
  Connection* db_;
};

}  // namespace quorvel::db
