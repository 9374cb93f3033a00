#include "commands/document_queries.hpp"

namespace quorvel::commands {
namespace {

constexpr const char* kSelectDocuments =
    "SELECT id, filename, file_path, imported_at FROM documents ORDER BY imported_at DESC";
constexpr const char* kSelectDocument =
    "SELECT id, filename, file_path, imported_at FROM documents WHERE id = ?1";
constexpr const char* kSelectBlocks =
    "SELECT id, document_id, text, box_coords, confidence, tag, page FROM document_blocks WHERE document_id "
    "= ?1";
constexpr const char* kUpdateBlock = "UPDATE document_blocks SET text = ?1, tag = ?2 WHERE id = ?3";
constexpr const char* kSearchBlocks =
    "SELECT b.id, b.document_id, b.text, b.box_coords, b.confidence, b.tag, b.page,\n"
    "       d.id, d.filename, d.file_path, d.imported_at\n"
    "FROM document_blocks b\n"
    "JOIN documents d ON b.document_id = d.id\n"
    "WHERE b.text LIKE ?1 OR (b.tag IS NOT NULL AND b.tag LIKE ?1)\n"
    "ORDER BY d.imported_at DESC\n"
    "LIMIT 50";

// Runs a statement and maps every row with `read`; the first failure ends it with no partial list.
template <class T, class Read>
Result<std::vector<T>> collect(db::Connection& db, const char* sql, const std::vector<db::Value>& params,
                               Read read) {
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.failure();
  if (auto bound = stmt->bind_all(params); !bound) return bound.failure();
  std::vector<T> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return more.failure();
    if (!*more) return rows;
    auto row = read(*stmt);
    if (!row) return row.failure();
    rows.push_back(std::move(*row));
  }
}

}  // namespace

Result<std::vector<DocumentRecord>> get_documents(AppState& state) {
  auto locked = state.lock();
  return collect<DocumentRecord>(locked.db(), kSelectDocuments, {},
                                 [](const db::Statement& row) { return read_document(row, 0); });
}

Result<std::vector<DocumentBlockRecord>> get_document_blocks(AppState& state, std::int64_t doc_id) {
  auto locked = state.lock();
  return collect<DocumentBlockRecord>(locked.db(), kSelectBlocks, {doc_id},
                                      [](const db::Statement& row) { return read_block(row, 0); });
}

Status update_document_block(AppState& state, std::int64_t id, const std::string& text,
                             const std::optional<std::string>& tag) {
  auto locked = state.lock();
  db::Value tag_value = tag ? db::Value(*tag) : db::Value(std::monostate{});
  if (auto done = locked.db().execute(kUpdateBlock, {text, tag_value, id}); !done) {
    return fail("Failed to update block: " + done.error());
  }
  return {};
}

Result<std::vector<SearchResult>> search_document_blocks(AppState& state, const std::string& query) {
  auto locked = state.lock();
  std::string pattern = "%" + query + "%";
  return collect<SearchResult>(locked.db(), kSearchBlocks, {pattern},
                               [](const db::Statement& row) -> Result<SearchResult> {
                                 auto block = read_block(row, 0);
                                 if (!block) return block.failure();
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
