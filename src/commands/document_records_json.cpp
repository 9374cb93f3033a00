// The JSON text of record lists, written field by field into one string. Every value is written
// as nlohmann's compact dump writes it (ensure_ascii off, invalid UTF-8 replaced).
#include <charconv>

#include "commands/document_records.hpp"

namespace quorvel::commands {
namespace {

class ListWriter {
 public:
  explicit ListWriter(std::size_t items) { out_.reserve(items * 160 + 2); }

  void begin_list() { out_ += '['; }
  std::string end_list() {
    out_ += ']';
    return std::move(out_);
  }
  void begin_item(bool first) {
    if (!first) out_ += ',';
  }
  void begin_object() { first_key_ = true, out_ += '{'; }
  void end_object() { out_ += '}'; }

  // Keys are the records' own field names: plain ASCII, nothing to escape.
  void key(std::string_view name) {
    if (!first_key_) out_ += ',';
    first_key_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  // Text in ASCII is escaped here exactly as the library does it; text with any byte past ASCII
  // goes through the library, which checks it as UTF-8 and repairs what is not.
  void text(const std::string& value) {
    if (!is_ascii(value)) {
      out_ += to_json_text(nlohmann::ordered_json(value));
      return;
    }
    out_ += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto c = static_cast<unsigned char>(value[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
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
  static bool is_ascii(std::string_view value) {
    for (unsigned char c : value) {
      if (c >= 0x80) return false;
    }
    return true;
  }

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

  std::string out_;
  bool first_key_ = true;
};

void write(ListWriter& w, const DocumentRecord& record) {
  w.begin_object();
  w.key("id"), w.integer(record.id);
  w.key("filename"), w.text(record.filename);
  w.key("file_path"), w.text(record.file_path);
  w.key("imported_at"), w.text(record.imported_at);
  w.end_object();
}

void write(ListWriter& w, const DocumentBlockRecord& record) {
  w.begin_object();
  w.key("id"), w.integer(record.id);
  w.key("document_id"), w.integer(record.document_id);
  w.key("text"), w.text(record.text);
  w.key("box_coords"), w.text(record.box_coords);
  w.key("confidence"), w.real(record.confidence);
  w.key("tag"), w.optional_text(record.tag);
  w.key("page"), w.integer(record.page);
  w.end_object();
}

void write(ListWriter& w, const SearchResult& result) {
  w.begin_object();
  w.key("block"), write(w, result.block);
  w.key("document"), write(w, result.document);
  w.end_object();
}

template <class Record>
std::string list_text(std::span<const Record> records) {
  ListWriter w(records.size());
  w.begin_list();
  for (std::size_t i = 0; i < records.size(); ++i) {
    w.begin_item(i == 0);
    write(w, records[i]);
  }
  return w.end_list();
}

}  // namespace

std::string to_json_text(std::span<const DocumentRecord> records) { return list_text(records); }
std::string to_json_text(std::span<const DocumentBlockRecord> records) { return list_text(records); }
std::string to_json_text(std::span<const SearchResult> results) { return list_text(results); }

}  // namespace quorvel::commands
