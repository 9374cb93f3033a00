#pragma once
// The records through which the document library shows its data to the pages, their JSON forms and
// the strict reading of a database row into them.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "db/connection.hpp"
#include "support/result.hpp"

namespace quorvel::commands {

struct DocumentRecord {
  std::int64_t id = 0;
  std::string filename;
  std::string file_path;  // JSON array text of the page-image paths (one plain path for converted rows)
  std::string imported_at;
};

struct DocumentBlockRecord {
  std::int64_t id = 0;
  std::int64_t document_id = 0;
  std::string text;
  std::string box_coords;  // JSON text of the [x, y] points
  double confidence = 0.0;
  std::optional<std::string> tag;
  std::int64_t page = 0;
};

struct SearchResult {
  DocumentBlockRecord block;
  DocumentRecord document;
};

// JSON objects with every key, in the declared field order.
nlohmann::ordered_json to_json(const DocumentRecord& record);
nlohmann::ordered_json to_json(const DocumentBlockRecord& record);
nlohmann::ordered_json to_json(const SearchResult& result);
// Compact JSON text; invalid UTF-8 stored in a text column is written with U+FFFD.
std::string to_json_text(const nlohmann::ordered_json& value);
// A list of records as one JSON array, the same text as to_json_text over an array of their
// to_json forms, written straight into the string: a list of thousands of documents builds no
// tree of JSON values first.
std::string to_json_text(std::span<const DocumentRecord> records);
std::string to_json_text(std::span<const DocumentBlockRecord> records);
std::string to_json_text(std::span<const SearchResult> results);

// The JSON text of a document list written one record at a time, as the rows are read: the same
// text as to_json_text over the whole list.
class DocumentListJson {
 public:
  explicit DocumentListJson(std::size_t expected_records);
  void add(const DocumentRecord& record);
  std::string finish();

 private:
  std::string out_;
  bool empty_ = true;
};

// Reads columns first..first+3 / first..first+6 of the current row. A stored value of another type
// than the field takes is a failure with the engine's wording for a mismatched column.
Result<DocumentRecord> read_document(const db::Statement& row, int first);
// The same into an existing record, whose strings keep their allocations for the next row.
Status read_document_into(const db::Statement& row, int first, DocumentRecord& record);
Result<DocumentBlockRecord> read_block(const db::Statement& row, int first);

}  // namespace quorvel::commands
