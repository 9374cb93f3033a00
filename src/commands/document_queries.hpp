#pragma once
// Reading and editing the document library: the list, one document's blocks, a block correction and
// the block search. Each command holds the database lock for all of its statements.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/document_records.hpp"
#include "lib/app_state.hpp"
#include "support/result.hpp"

namespace quorvel::commands {

inline constexpr int kSearchLimit = 50;

// Newest import first. Errors: the database's message.
Result<std::vector<DocumentRecord>> get_documents(AppState& state);
// The same list as the JSON text of its records (to_json_text), written as the rows are read
// rather than from a list of records. Errors: as get_documents.
Result<std::string> get_documents_json(AppState& state);
// Every block of the document, in the order the database yields them. Errors: the database's message.
Result<std::vector<DocumentBlockRecord>> get_document_blocks(AppState& state, std::int64_t doc_id);
// Errors: "Failed to update block: " + the database's message. An unknown id changes nothing.
Status update_document_block(AppState& state, std::int64_t id, const std::string& text,
                             const std::optional<std::string>& tag);
// Blocks whose text or tag is LIKE "%<query>%" (the query's own % and _ act as wildcards), newest
// documents first, at most 50. Errors: the database's message.
Result<std::vector<SearchResult>> search_document_blocks(AppState& state, const std::string& query);

// The row of one document under a lock the caller already holds.
Result<DocumentRecord> read_document_row(db::Connection& db, std::int64_t id);

}  // namespace quorvel::commands
