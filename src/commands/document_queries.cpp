/*
 * Reads and edits the document library through the fixed SQL statements below. Commands that take
 * the app state lock it first and then work on the locked connection, while `read_document_row`
 * takes a bare connection because its caller already holds the lock. List reads go through
 * `collect`, which prepares, binds and steps a statement; the JSON list steps its own so that one
 * record can serve all rows. The readers find columns by position, so the order of each SELECT
 * list must match `read_document` and `read_block`.
 */
#include "commands/document_queries.hpp"

#include <algorithm>

namespace quorvel::commands {
namespace {

// Used for both the record list and the JSON list, so the two agree on order and columns.
// Documents with an equal `imported_at` have no fixed order between them.
constexpr const char* kSelectDocuments =
    "SELECT id, filename, file_path, imported_at FROM documents ORDER BY imported_at DESC";
constexpr const char* kCountDocuments = "SELECT count(*) FROM documents";
constexpr const char* kSelectDocument =
    "SELECT id, filename, file_path, imported_at FROM documents WHERE id = ?1";
constexpr const char* kSelectBlocks =
    "SELECT id, document_id, text, box_coords, confidence, tag, page FROM document_blocks WHERE document_id "
    "= ?1";
// Only the text and tag are written; box, confidence and page stay as the import stored them.
constexpr const char* kUpdateBlock = "UPDATE document_blocks SET text = ?1, tag = ?2 WHERE id = ?3";
// The block's seven columns come first, so the document's start at index 7. Sorting happens before
// the limit, so the rows kept belong to the newest documents that match. `?1` appears twice but is
// bound once.
constexpr const char* kSearchBlocks =
    "SELECT b.id, b.document_id, b.text, b.box_coords, b.confidence, b.tag, b.page,\n"
    "       d.id, d.filename, d.file_path, d.imported_at\n"
    "FROM document_blocks b\n"
    "JOIN documents d ON b.document_id = d.id\n"
    "WHERE b.text LIKE ?1 OR (b.tag IS NOT NULL AND b.tag LIKE ?1)\n"
    "ORDER BY d.imported_at DESC\n"
    "LIMIT 50";

// Runs a statement and maps every row with `read`; the first failure ends it with no partial list.
// `expected_rows` only sizes the list up front.
template <class T, class Read>
Result<std::vector<T>> collect(db::Connection& db, const char* sql, const std::vector<db::Value>& params,
                               Read read, std::size_t expected_rows = 0) {
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.failure();
  if (auto bound = stmt->bind_all(params); !bound) return bound.failure();
  std::vector<T> rows;
  rows.reserve(expected_rows);
  // A step gives a failure, false when the rows are used up, or true with a row to read. A query
  // that matches nothing therefore returns an empty list, not an error.
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.failure();
    if (!*more) return rows;
    auto row = read(*stmt);
    if (!row) return row.failure();
    rows.push_back(std::move(*row));
  }
}

// The number of documents, or 0 when it cannot be read (the list then grows as it is read).
std::size_t count_documents(db::Connection& db) {
  auto stmt = db.prepare(kCountDocuments);
  if (!stmt) return 0;
  auto row = stmt->step();
  // Clamped before the cast, since a negative number would become a huge size.
  return row && *row ? static_cast<std::size_t>(std::max<std::int64_t>(0, stmt->column_int64(0))) : 0;
}

}  // namespace

Result<std::vector<DocumentRecord>> get_documents(AppState& state) {
  auto locked = state.lock();
  // Counted first so that a library of thousands is read into one allocation, not a dozen that
  // each copy the list so far.
  return collect<DocumentRecord>(
      locked.db(), kSelectDocuments, {}, [](const db::Statement& row) { return read_document(row, 0); },
      count_documents(locked.db()));
}

Result<std::string> get_documents_json(AppState& state) {
  auto locked = state.lock();
  DocumentListJson list(count_documents(locked.db()));
  auto stmt = locked.db().prepare(kSelectDocuments);
  if (!stmt) return stmt.failure();
  DocumentRecord record;  // read into again for every row
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.failure();
    if (!*more) return list.finish();
    // Each successful read overwrites all four fields, so nothing of the previous row reaches the
    // list.
    if (auto read = read_document_into(*stmt, 0, record); !read) return read.failure();
    list.add(record);
  }
}

Result<std::vector<DocumentBlockRecord>> get_document_blocks(AppState& state, std::int64_t doc_id) {
  auto locked = state.lock();
  // An unknown document id gives an empty list here, whereas `read_document_row` fails on one.
  return collect<DocumentBlockRecord>(locked.db(), kSelectBlocks, {doc_id},
                                      [](const db::Statement& row) { return read_block(row, 0); });
}

Status update_document_block(AppState& state, std::int64_t id, const std::string& text,
                             const std::optional<std::string>& tag) {
  auto locked = state.lock();
  // No tag is written as NULL, so a caller that only corrects the text must pass the current tag
  // again or it is cleared.
  db::Value tag_value = tag ? db::Value(*tag) : db::Value(std::monostate{});
  if (auto done = locked.db().execute(kUpdateBlock, {text, tag_value, id}); !done) {
    return fail("Failed to update block: " + done.error());
  }
  return {};
}

Result<std::vector<SearchResult>> search_document_blocks(AppState& state, const std::string& query) {
  auto locked = state.lock();
  // The query "tax" becomes "%tax%", and an empty one "%%", which matches any text. The pattern is
  // bound as a value, so quotes in it cannot alter the statement.
  std::string pattern = "%" + query + "%";
  return collect<SearchResult>(locked.db(), kSearchBlocks, {pattern},
                               [](const db::Statement& row) -> Result<SearchResult> {
                                 auto block = read_block(row, 0);
                                 if (!block) return block.failure();
                                 // `read_block` used indexes 0 to 6, so the document occupies 7 to
                                 // 10.
                                 auto document = read_document(row, 7);
                                 if (!document) return document.failure();
                                 return SearchResult{std::move(*block), std::move(*document)};
                               });
}

Result<DocumentRecord> read_document_row(db::Connection& db, std::int64_t id) {
  auto rows = collect<DocumentRecord>(db, kSelectDocument, {id},
                                      [](const db::Statement& row) { return read_document(row, 0); });
  if (!rows) return rows.failure();
  if (rows->empty()) return fail("Query returned no rows");
  return std::move(rows->front());
}

}  // namespace quorvel::commands
