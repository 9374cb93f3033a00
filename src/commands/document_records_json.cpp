// The JSON text of record lists, written field by field into one string. Every value is written
// as nlohmann's compact dump writes it (ensure_ascii off, invalid UTF-8 replaced).
#include <charconv>

#include "commands/document_records.hpp"

namespace quorvel::commands {
namespace {

// Writes into a string the caller owns.
class ListWriter {
 public:
  explicit ListWriter(std::string& out) : out_(out) {}

  void begin_list() { out_ += '['; }
  void end_list() { out_ += ']'; }
  void begin_item(bool first) {
    if (!first) out_ += ',';
  }
  // Punctuation and keys, which are the records' own field names: nothing to escape.
  void raw(std::string_view text) { out_.append(text); }

  // Text in ASCII is escaped here exactly as the library does it; text with any byte past ASCII
  // goes through the library, which checks it as UTF-8 and repairs what is not.
  void text(const std::string& value) {
    const std::size_t start = out_.size();
    out_ += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto c = static_cast<unsigned char>(value[i]);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
      if (c >= 0x80) {
        out_.resize(start);
        out_ += to_json_text(nlohmann::ordered_json(value));
        return;
      }
      out_.append(value, plain, i - plain);
      plain = i + 1;
      escape(c);
    }
    out_.append(value, plain, value.size() - plain);
    out_ += '"';
  }
  void optional_text(const std::optional<std::string>& value) {
    if (value) {
      text(*value);
    } else {
      out_ += "null";
    }
  }
  void integer(std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }
  void real(double value) { out_ += to_json_text(nlohmann::ordered_json(value)); }

 private:
  void escape(unsigned char c) {
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\r':
        out_ += "\\r";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
      }
    }
  }

  std::string& out_;
};

// Room for a typical record's JSON text, so the text is rarely moved as it grows.
constexpr std::size_t kRecordTextGuess = 160;

void write(ListWriter& w, const DocumentRecord& record) {
  w.raw("{\"id\":");
  w.integer(record.id);
  w.raw(",\"filename\":");
  w.text(record.filename);
  w.raw(",\"file_path\":");
  w.text(record.file_path);
  w.raw(",\"imported_at\":");
  w.text(record.imported_at);
  w.raw("}");
}

void write(ListWriter& w, const DocumentBlockRecord& record) {
  w.raw("{\"id\":");
  w.integer(record.id);
  w.raw(",\"document_id\":");
  w.integer(record.document_id);
  w.raw(",\"text\":");
  w.text(record.text);
  w.raw(",\"box_coords\":");
  w.text(record.box_coords);
  w.raw(",\"confidence\":");
  w.real(record.confidence);
  w.raw(",\"tag\":");
  w.optional_text(record.tag);
  w.raw(",\"page\":");
  w.integer(record.page);
  w.raw("}");
}

void write(ListWriter& w, const SearchResult& result) {
  w.raw("{\"block\":");
  write(w, result.block);
  w.raw(",\"document\":");
  write(w, result.document);
  w.raw("}");
}

template <class Record>
std::string list_text(std::span<const Record> records) {
  std::string out;
  out.reserve(records.size() * kRecordTextGuess + 2);
  ListWriter w(out);
  w.begin_list();
  for (std::size_t i = 0; i < records.size(); ++i) {
    w.begin_item(i == 0);
    write(w, records[i]);
  }
  w.end_list();
  return out;
}

}  // namespace

std::string to_json_text(std::span<const DocumentRecord> records) { return list_text(records); }
std::string to_json_text(std::span<const DocumentBlockRecord> records) { return list_text(records); }
std::string to_json_text(std::span<const SearchResult> results) { return list_text(results); }

DocumentListJson::DocumentListJson(std::size_t expected_records) {
  out_.reserve(expected_records * kRecordTextGuess + 2);
  out_ += '[';
}

void DocumentListJson::add(const DocumentRecord& record) {
  ListWriter w(out_);
  w.begin_item(empty_);
  write(w, record);
  empty_ = false;
}

std::string DocumentListJson::finish() {
  out_ += ']';
  return std::move(out_);
}

}  // namespace quorvel::commands
