/*
 * Converts SQLite rows to records and records to JSON. The small readers check a column's stored
 * type before fetching it, so an unexpected value ends in an error rather than in SQLite's silent
 * conversion. `read_document_into` and `read_block` call them for consecutive columns from
 * `first`, which lets one row carry a block followed by a document. The `to_json` overloads build
 * objects that `to_json_text` then turns into text.
 */
#include "commands/document_records.hpp"

#include <string_view>

namespace quorvel::commands {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// The index counts from 0 across the whole row, not from the record's first column: a NULL
// filename is reported at index 1 in a document list but at index 8 in a search row. SQLite may
// return no column name when memory runs out, hence the null check.
Failure mismatch(const db::Statement& row, int index) {
  const char* name = sqlite3_column_name(row.handle(), index);
  return fail("Invalid column type " + std::string(type_name(row.column_type(index))) +
              " at index: " + std::to_string(index) + ", name: " + (name != nullptr ? name : ""));
}

Status read_int(const db::Statement& row, int index, std::int64_t& out) {
  // Without this check SQLite would convert quietly, reading the text "abc" as 0. On a mismatch
  // `out` keeps its old value.
  if (row.column_type(index) != SQLITE_INTEGER) return mismatch(row, index);
  out = row.column_int64(index);
  return {};
}

Status read_text(const db::Statement& row, int index, std::string& out) {
  if (row.column_type(index) != SQLITE_TEXT) return mismatch(row, index);
  // The text is fetched before its size, so that the size counts the bytes of this UTF-8 form.
  // Using the size instead of a terminator keeps any NUL bytes inside the text.
  const auto* text = sqlite3_column_text(row.handle(), index);
  const int size = sqlite3_column_bytes(row.handle(), index);
  // Assigned in place, so a string read into again keeps its allocation.
  out.assign(text != nullptr ? reinterpret_cast<const char*>(text) : "", static_cast<std::size_t>(size));
  return {};
}

Status read_real(const db::Statement& row, int index, double& out) {
  int type = row.column_type(index);
  // Integers pass too: a confidence stored as the integer 1 is read as 1.0. Text and NULL are
  // refused.
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return mismatch(row, index);
  out = row.column_double(index);
  return {};
}

Status read_optional_text(const db::Statement& row, int index, std::optional<std::string>& out) {
  int type = row.column_type(index);
  if (type == SQLITE_NULL) {
    out.reset();
    return {};
  }
  if (type != SQLITE_TEXT) return mismatch(row, index);
  out = row.column_text(index);
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const DocumentRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = record.id;
  out["filename"] = record.filename;
  // Goes out as one JSON string, even when the stored text is itself a JSON array of page paths; a
  // reader has to parse it a second time. `box_coords` below is treated the same way.
  out["file_path"] = record.file_path;
  out["imported_at"] = record.imported_at;
  return out;
}

nlohmann::ordered_json to_json(const DocumentBlockRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = record.id;
  out["document_id"] = record.document_id;
  out["text"] = record.text;
  out["box_coords"] = record.box_coords;
  out["confidence"] = record.confidence;
  // The key is present even without a tag, with null as its value.
  out["tag"] = record.tag ? nlohmann::ordered_json(*record.tag) : nlohmann::ordered_json(nullptr);
  out["page"] = record.page;
  return out;
}

nlohmann::ordered_json to_json(const SearchResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["block"] = to_json(result.block);
  out["document"] = to_json(result.document);
  return out;
}

std::string to_json_text(const nlohmann::ordered_json& value) {
  // Compact output with non-ASCII characters left as they are. Invalid UTF-8 is replaced, because
  // the default handler would throw on it.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Stops at the first bad column, leaving the earlier fields new and the later ones from the
// previous read, so a record must not be used after a failure.
Status read_document_into(const db::Statement& row, int first, DocumentRecord& record) {
  if (auto s = read_int(row, first, record.id); !s) return s;
  if (auto s = read_text(row, first + 1, record.filename); !s) return s;
  if (auto s = read_text(row, first + 2, record.file_path); !s) return s;
  return read_text(row, first + 3, record.imported_at);
}

Result<DocumentRecord> read_document(const db::Statement& row, int first) {
  DocumentRecord record;
  if (auto s = read_document_into(row, first, record); !s) return s.failure();
  return record;
}

// Takes seven columns, `first` to `first + 6`, in the order the block SELECTs list them. Only the
// tag may be NULL; a NULL elsewhere fails the whole read.
Result<DocumentBlockRecord> read_block(const db::Statement& row, int first) {
  DocumentBlockRecord record;
  if (auto s = read_int(row, first, record.id); !s) return s.failure();
  if (auto s = read_int(row, first + 1, record.document_id); !s) return s.failure();
  if (auto s = read_text(row, first + 2, record.text); !s) return s.failure();
  if (auto s = read_text(row, first + 3, record.box_coords); !s) return s.failure();
  if (auto s = read_real(row, first + 4, record.confidence); !s) return s.failure();
  if (auto s = read_optional_text(row, first + 5, record.tag); !s) return s.failure();
  if (auto s = read_int(row, first + 6, record.page); !s) return s.failure();
  return record;
}

}  // namespace quorvel::commands
