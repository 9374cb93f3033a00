/*
 * Parses JSON text in a single forward pass, straight into the output records without a tree of
 * values in between. The top-level object reader drives generic object and array readers, which
 * call back into the field readers, and these end in the scalar readers. All of them share one
 * cursor and one depth count. The first failure is handed up unchanged through each caller, and
 * its line and column are worked out from the cursor at that moment. How far a reader has stepped
 * when it fails is therefore part of the error text.
 */
#include "commands/ocr_output.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>
#include <variant>

#include "support/json_describe.hpp"

namespace quorvel::commands {
namespace {

// Counts the arrays and objects open at once, skipped ones included. The readers call themselves
// for nested values, so without a bound the input would decide how much call stack is used.
constexpr int kMaxDepth = 128;

// A number as read: a whole number that fits 64 bits keeps its sign and width; anything with a
// fraction or an exponent, and a whole number too large for 64 bits, is a double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

// Both whole-number forms give the same wording, so 3 and -3 read as integer `3` and integer `-3`,
// although one is held unsigned and the other signed.
std::string number_text(const Number& number) {
  if (auto* u = std::get_if<std::uint64_t>(&number)) return "integer `" + std::to_string(*u) + "`";
  if (auto* i = std::get_if<std::int64_t>(&number)) return "integer `" + std::to_string(*i) + "`";
  return "floating point `" + json_float_text(std::get<double>(number)) + "`";
}

// Escapes the quote, the backslash and the newline, which keeps a quoted value on one line of the
// message. Other characters are copied as they are, so the result is meant for reading, not for
// parsing back.
std::string quote_json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// For a JSON number too small or too large for a double: true when it is too small, so that it
// reads as zero (as any decimal number below the smallest double does), false when it is too large.
bool rounds_to_zero(std::string_view text) {
  // The text has already passed the number grammar, so there is a digit after the sign and after
  // any exponent mark. The sign plays no part in how large the number is.
  if (text.front() == '-') text.remove_prefix(1);
  // A search that finds nothing gives npos, which the minimum turns into the text's length. An `e`
  // equal to the size therefore means that there is no exponent.
  const std::size_t e = std::min(text.find_first_of("eE"), text.size());
  std::string_view mantissa = text.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::string_view whole = mantissa.substr(0, point);
  std::string_view fraction = point < mantissa.size() ? mantissa.substr(point + 1) : std::string_view();
  // The power of ten of the first significant digit: at least 0 when the whole part is not zero.
  long long magnitude = 0;
  if (const auto first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    // For "123" this is 3 - 0 - 1 = 2, as 123 is 1.23 times ten to the 2. Leading zeros are left
    // out of the count.
    magnitude = static_cast<long long>(whole.size() - first) - 1;
  } else if (const auto first_fraction = fraction.find_first_not_of('0');
             first_fraction != std::string_view::npos) {
    // For "0.005" the first non-zero digit has index 2 in the fraction, which gives -2 - 1 = -3.
    magnitude = -static_cast<long long>(first_fraction) - 1;
  } else {
    // Zero stays zero whatever the exponent, so the exponent need not be read.
    return true;  // all zeros
  }
  if (e == text.size()) return magnitude < 0;
  std::string_view digits = text.substr(e + 1);
  const bool minus = digits.front() == '-';
  // std::from_chars takes no plus sign, and the minus is kept apart so that the bound below is
  // compared with the exponent's size alone.
  if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
  long long exponent = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
  // An exponent this large decides by its sign alone.
  if (ec != std::errc() || exponent > (1LL << 40)) return minus;
  // "123e-400" gives -400 + 2 = -398, so it is too small; "0.001e400" gives 400 - 3 = 397, so it
  // is too large. The bound on the exponent keeps this sum well inside a long long.
  return (minus ? -exponent : exponent) + magnitude < 0;
}

// Used for one parse and then dropped. Failures do not restore the cursor or the depth, so no
// reading can go on after one.
class Reader {
 public:
  // Keeps a view and not a copy, so the caller's text must stay alive while the reader runs.
  explicit Reader(std::string_view text) : s_(text) {}

  Result<PythonOutput> document() {
    PythonOutput output;
    if (auto st = python_output(output); !st) return st.failure();
    // White space may follow the document, but any other character is refused.
    if (peek_ws()) return at_peek("trailing characters");
    return output;
  }

 private:
  // --- positions -------------------------------------------------------------------------------
  Failure at_index(const std::string& message, std::size_t index) const {
    // Lines are counted from the start of the text only when an error is built, so a good document
    // pays nothing for positions.
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return fail(message + " at line " + std::to_string(line) + " column " +
                std::to_string(index - line_start));
  }
  // At the last character read.
  Failure at_last(const std::string& message) const { return at_index(message, i_); }
  // At the character about to be read.
  Failure at_peek(const std::string& message) const { return at_index(message, std::min(i_ + 1, s_.size())); }

  // --- characters ------------------------------------------------------------------------------
  bool eof() const { return i_ >= s_.size(); }
  // Must not be called at the end of the input; callers test eof() first or rely on an earlier
  // peek.
  char cur() const { return s_[i_]; }
  // Skips white space; the next character, or nothing at the end.
  std::optional<char> peek_ws() {
    while (!eof() && (cur() == ' ' || cur() == '\n' || cur() == '\t' || cur() == '\r')) ++i_;
    // White space is consumed even when nothing follows it, while the character returned is left
    // unread. Peeking twice in a row therefore gives the same answer.
    if (eof()) return std::nullopt;
    return cur();
  }

  // --- scalars ---------------------------------------------------------------------------------
  Status ident(std::string_view rest) {
    // The caller has already stepped past the first letter, so `rest` is "ull" for null.
    for (char expected : rest) {
      if (eof()) return at_last("EOF while parsing a value");
      if (cur() != expected) {
        // Stepping over the wrong character makes at_last point at it: "nulx" is reported at
        // column 4. What follows a complete word is not looked at here but left to the enclosing
        // reader.
        ++i_;
        return at_last("expected ident");
      }
      ++i_;
    }
    return {};
  }

  // Reads exactly four hex digits of either case, most significant first: "00e9" gives 14 * 16 + 9
  // = 233. The digit is consumed before it is judged, so an error points at the bad one.
  Status hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return at_last("EOF while parsing a string");
      char c = cur();
      ++i_;
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return at_last("invalid escape");
      }
      out = out * 16 + digit;
    }
    return {};
  }

  // U+00E9 becomes the two bytes C3 A9: 0xC0 | 3 and 0x80 | 0x29. The caller has already refused
  // lone surrogates and joined pairs, so no surrogate value reaches the three-byte branch.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The string starting at the opening quote under the cursor.
  Status string(std::string& out) {
    // `out` is emptied first because callers may pass a string that already holds text.
    ++i_;
    out.clear();
    for (;;) {
      if (eof()) return at_last("EOF while parsing a string");
      char c = cur();
      ++i_;
      if (c == '"') return {};
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return at_last("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (eof()) return at_last("EOF while parsing a string");
      char e = cur();
      ++i_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (auto st = hex4(cp); !st) return st;
          // A low half may stand only after a high half, where the code below reads it itself. One
          // met here has no partner.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return at_last("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof() || cur() != '\\' || i_ + 1 >= s_.size() || s_[i_ + 1] != 'u') {
              return at_last("unexpected end of hex escape");
            }
            i_ += 2;
            std::uint32_t low = 0;
            if (auto st = hex4(low); !st) return st;
            if (low < 0xDC00 || low > 0xDFFF) return at_last("lone leading surrogate in hex escape");
            // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return at_last("invalid escape");
      }
    }
  }

  // False at the end of the input, so the digit loops stop there without a test of their own.
  bool digit() const { return !eof() && cur() >= '0' && cur() <= '9'; }

  // The number under the cursor (a digit or a minus sign).
  Result<Number> number() {
    // Checks the grammar character by character first and converts the whole slice afterwards. The
    // conversion functions alone would accept forms that JSON forbids, such as leading zeros.
    std::size_t start = i_;
    bool negative = cur() == '-';
    if (negative) ++i_;
    if (!digit()) {
      if (eof()) return at_last("EOF while parsing a value");
      // In this and the similar branches below, the offending character is stepped over so that
      // the message points at it and not at the one before.
      ++i_;
      return at_last("invalid number");
    }
    if (cur() == '0') {
      ++i_;
      // A leading zero must be the whole integer part: "0" and "0.5" pass, "012" is refused at the
      // 1.
      if (digit()) {
        ++i_;
        return at_last("invalid number");
      }
    } else {
      while (digit()) ++i_;
    }
    // Set by how the number is written and not by its value, so 1.0 and 1e2 count as floating
    // point and are refused where an integer is wanted.
    bool is_float = false;
    if (!eof() && cur() == '.') {
      is_float = true;
      ++i_;
      if (!digit()) {
        if (eof()) return at_last("EOF while parsing a value");
        ++i_;
        return at_last("invalid number");
      }
      while (digit()) ++i_;
    }
    if (!eof() && (cur() == 'e' || cur() == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (cur() == '+' || cur() == '-')) ++i_;
      if (!digit()) {
        if (eof()) return at_last("EOF while parsing a value");
        ++i_;
        return at_last("invalid number");
      }
      while (digit()) ++i_;
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (!is_float) {
      // A minus sign selects the signed type, anything else the unsigned one. A whole number that
      // does not fit, such as 18446744073709551616, falls through and is read as a double.
      if (negative) {
        std::int64_t value = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && p == text.data() + text.size()) return Number(value);
      } else {
        std::uint64_t value = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && p == text.data() + text.size()) return Number(value);
      }
    }
    // std::from_chars reads the JSON number form whatever the process locale says about decimal
    // points: under a decimal-comma locale strtod would stop at the "." and read "0.93" as 0.
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The same error code covers numbers that are too small and too large, and `value` is left
    // untouched, so the text has to decide. "1e-400" becomes 0 and "-1e-400" becomes -0.0, while
    // "1e400" is refused.
    if (ec == std::errc::result_out_of_range) {
      if (!rounds_to_zero(text)) return at_last("number out of range");
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
      return at_last("number out of range");
    }
    return Number(value);
  }

  // Reads the value under the cursor only to describe it in a type error. Arrays and objects are
  // described from their first character, as the place of the fault.
  Result<std::string> unexpected() {
    // A scalar is consumed whole, so a type error points at its end. If the scalar is itself
    // malformed, its syntax error is returned in place of a description.
    char c = cur();
    switch (c) {
      case 'n':
        ++i_;
        if (auto st = ident("ull"); !st) return st.failure();
        return std::string("null");
      case 't':
        ++i_;
        if (auto st = ident("rue"); !st) return st.failure();
        return std::string("boolean `true`");
      case 'f':
        ++i_;
        if (auto st = ident("alse"); !st) return st.failure();
        return std::string("boolean `false`");
      case '"': {
        std::string text;
        if (auto st = string(text); !st) return st.failure();
        return "string " + quote_json_text(text);
      }
      case '[':
        return std::string("sequence");
      case '{':
        return std::string("map");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = number();
          if (!n) return n.failure();
          return number_text(*n);
        }
        return at_peek("expected value");
    }
  }

  Failure invalid_type(const std::string& expected) {
    auto found = unexpected();
    // Bad syntax takes precedence over the wrong type, because nothing can be said about a value
    // that could not be read.
    if (!found) return found.failure();
    return at_last("invalid type: " + *found + ", expected " + expected);
  }

  // Peeks the next value's first character, failing at the end of the input.
  Result<char> value_start() {
    auto c = peek_ws();
    if (!c) return at_peek("EOF while parsing a value");
    return *c;
  }

  // The next value as a number; any other value is refused as not being of the `type` wanted.
  Result<Number> number_value(const char* type) {
    auto c = value_start();
    if (!c) return c.failure();
    // Only the first character is tested; it is enough to tell a JSON number from every other kind
    // of value.
    if (*c != '-' && !(*c >= '0' && *c <= '9')) return invalid_type(type);
    return number();
  }

  Status read_i32(std::int32_t& out) {
    auto n = number_value("i32");
    if (!n) return n.failure();
    if (auto* u = std::get_if<std::uint64_t>(&*n)) {
      // The limit is cast to the unsigned type so that both sides compare without a sign change:
      // 2147483647 passes, 2147483648 is refused as an invalid value.
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return at_last("invalid value: " + number_text(*n) + ", expected i32");
      }
      out = static_cast<std::int32_t>(*u);
      return {};
    }
    if (auto* i = std::get_if<std::int64_t>(&*n)) {
      if (*i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) {
        return at_last("invalid value: " + number_text(*n) + ", expected i32");
      }
      out = static_cast<std::int32_t>(*i);
      return {};
    }
    // Reached only for a double, so 3.0 and 3e0 are refused for their type, as is a whole number
    // too large for 64 bits.
    return at_last("invalid type: " + number_text(*n) + ", expected i32");
  }

  // Whole numbers are welcome here, so 1 reads as 1.0. Those beyond 2 to the 53 may be rounded to
  // the nearest double.
  Status read_f64(double& out) {
    auto n = number_value("f64");
    if (!n) return n.failure();
    if (auto* u = std::get_if<std::uint64_t>(&*n)) {
      out = static_cast<double>(*u);
    } else if (auto* i = std::get_if<std::int64_t>(&*n)) {
      out = static_cast<double>(*i);
    } else {
      out = std::get<double>(*n);
    }
    return {};
  }

  Status read_string(std::string& out) {
    auto c = value_start();
    if (!c) return c.failure();
    if (*c != '"') return invalid_type("a string");
    return string(out);
  }

  Status read_optional_string(std::optional<std::string>& out) {
    auto c = value_start();
    if (!c) return c.failure();
    // No other JSON value starts with `n`, so this letter commits to null; a misspelt one fails in
    // ident.
    if (*c == 'n') {
      ++i_;
      if (auto st = ident("ull"); !st) return st;
      out.reset();
      return {};
    }
    // Read into a local first, so `out` keeps its earlier content if the string turns out to be
    // faulty.
    std::string text;
    if (auto st = read_string(text); !st) return st;
    out = std::move(text);
    return {};
  }

  // Steps past the `open` that the next value must start with, one level deeper.
  Status enter(char open, const std::string& expected) {
    auto c = value_start();
    if (!c) return c.failure();
    if (*c != open) return invalid_type(expected);
    // The 128th nested container is accepted and the 129th refused, before its opening character
    // is stepped over.
    if (++depth_ > kMaxDepth) return at_last("recursion limit exceeded");
    ++i_;
    return {};
  }

  // Steps past the closing character of the container that `enter` stepped into.
  void leave() {
    // The cursor must be on the closing character. Both callers have just peeked it.
    ++i_;
    --depth_;
  }

  // An array whose elements `element` reads, one call each.
  template <class Element>
  Status read_seq(Element element) {
    // `element` must consume exactly one value, since the loop expects a comma or the closing
    // bracket straight after it. An empty array succeeds without a call.
    if (auto st = enter('[', "a sequence"); !st) return st;
    bool first = true;
    for (;;) {
      auto next = peek_ws();
      if (!next) return at_peek("EOF while parsing a list");
      if (*next == ']') {
        leave();
        return {};
      }
      if (!first) {
        if (*next != ',') return at_peek("expected `,` or `]`");
        ++i_;
        auto after = peek_ws();
        // Checked here so that "[1,]" gets a message of its own. If the text ends after the comma,
        // `element` finds that out when it looks for its value.
        if (after && *after == ']') return at_peek("trailing comma");
      }
      first = false;
      if (auto st = element(); !st) return st;
    }
  }

  // An object whose keys `field` reads, one call per key with the cursor before the key's value. It
  // returns false for a key it does not know, whose value is then skipped.
  template <class Field, class Finish>
  Status read_struct(const std::string& expected, Field field, Finish finish) {
    // `finish` runs once, after the closing brace has been consumed, and its result becomes the
    // result of the object. That is where required keys are checked, as keys may come in any
    // order.
    if (auto st = enter('{', expected); !st) return st;
    bool first = true;
    for (;;) {
      auto next = peek_ws();
      if (!next) return at_peek("EOF while parsing an object");
      if (*next == '}') {
        leave();
        return finish();
      }
      if (!first) {
        if (*next != ',') return at_peek("expected `,` or `}`");
        ++i_;
        // Peeked again because the key test below must see the character after the comma.
        next = peek_ws();
        if (!next) return at_peek("EOF while parsing a value");
        if (*next == '}') return at_peek("trailing comma");
      }
      first = false;
      if (*next != '"') return at_peek("key must be a string");
      std::string key;
      if (auto st = string(key); !st) return st;
      auto colon = peek_ws();
      if (!colon) return at_peek("EOF while parsing an object");
      if (*colon != ':') return at_peek("expected `:`");
      // The step past the colon is handed over as a callback, so `field` can refuse a repeated key
      // while the cursor is still on the colon. A `field` that returns true must have called it
      // and read the value.
      auto taken = field(key, [&] {
        ++i_;
        return Status{};
      });
      if (!taken) return taken.failure();
      // For an unknown key `field` has not moved the cursor, so the colon is still to be stepped
      // over.
      if (!*taken) {
        ++i_;
        if (auto st = skip_value(); !st) return st;
      }
    }
  }

  // Skipping still parses: a malformed value under an unknown key fails the document, and nested
  // containers count towards the depth limit because they go through the same readers.
  Status skip_value() {
    auto c = value_start();
    if (!c) return c.failure();
    switch (*c) {
      case '[':
        return read_seq([&] { return skip_value(); });
      case '{':
        return read_struct(
            "any value", [&](const std::string&, auto) -> Result<bool> { return false; },
            [] { return Status{}; });
      default: {
        auto found = unexpected();
        if (!found) return found.failure();
        return {};
      }
    }
  }

  // A key seen twice in one object is refused when it is read the second time.
  Failure duplicate(const std::string& key) const { return at_last("duplicate field `" + key + "`"); }
  // Called after the object has been closed, so the position given is that of its closing brace.
  Failure missing(const std::string& key) const { return at_last("missing field `" + key + "`"); }

  // A field the object reads: refused when its key was seen before, otherwise its value is read
  // after the colon. True, as `read_struct` wants for a key it knows.
  template <class Colon, class Read>
  Result<bool> take_field(const std::string& key, bool& seen, Colon& colon, Read read) {
    // Must come before the colon is stepped over, or the error would no longer point at the
    // repeated key.
    if (seen) return duplicate(key);
    seen = true;
    if (auto st = colon(); !st) return st.failure();
    if (auto st = read(); !st) return st.failure();
    return true;
  }

  Status ocr_block(OcrBlock& block) {
    // One flag for each known key. They tell a key that was given from one whose field merely
    // still holds its default.
    bool text = false, bbox = false, confidence = false, tag = false, page = false;
    return read_struct(
        "struct OcrBlock",
        [&](const std::string& key, auto colon) -> Result<bool> {
          auto take = [&](bool& seen, auto read) { return take_field(key, seen, colon, read); };
          if (key == "text") return take(text, [&] { return read_string(block.text); });
          if (key == "bbox") {
            return take(bbox, [&] {
              block.bbox.clear();
              return read_seq([&] {
                // The point is added empty and filled in place. The reference stays valid because
                // reading the numbers does not grow the outer vector. The number of points, and of
                // numbers in each, is not checked here.
                block.bbox.emplace_back();
                auto& point = block.bbox.back();
                return read_seq([&] {
                  std::int32_t v = 0;
                  if (auto st = read_i32(v); !st) return st;
                  point.push_back(v);
                  return Status{};
                });
              });
            });
          }
          if (key == "confidence") return take(confidence, [&] { return read_f64(block.confidence); });
          if (key == "tag") return take(tag, [&] { return read_optional_string(block.tag); });
          if (key == "page") return take(page, [&] { return read_i32(block.page); });
          return false;
        },
        [&]() -> Status {
          // The first key missing in this order is the one named, so {} reports `text`. `tag` is
          // not tested: leaving it out gives the same empty value as null.
          if (!text) return missing("text");
          if (!bbox) return missing("bbox");
          if (!confidence) return missing("confidence");
          if (!page) return missing("page");
          return {};
        });
  }

  Status python_output(PythonOutput& output) {
    bool images = false, blocks = false;
    return read_struct(
        "struct PythonOutput",
        [&](const std::string& key, auto colon) -> Result<bool> {
          auto take = [&](bool& seen, auto read) { return take_field(key, seen, colon, read); };
          if (key == "images") {
            return take(images, [&] {
              output.images.clear();
              return read_seq([&] {
                std::string path;
                if (auto st = read_string(path); !st) return st;
                output.images.push_back(std::move(path));
                return Status{};
              });
            });
          }
          if (key == "blocks") {
            return take(blocks, [&] {
              output.blocks.clear();
              return read_seq([&] {
                // A fresh block for each element, so a tag from the block before cannot carry over
                // into one without a tag.
                OcrBlock block;
                if (auto st = ocr_block(block); !st) return st;
                output.blocks.push_back(std::move(block));
                return Status{};
              });
            });
          }
          return false;
        },
        [&]() -> Status {
          // The keys must be there, but their arrays may be empty.
          if (!images) return missing("images");
          if (!blocks) return missing("blocks");
          return {};
        });
  }

  std::string_view s_;
  // Index of the next unread character, and so also the number of characters read, which is what
  // the error columns build on.
  std::size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

// The result owns copies of its strings, so the text may go away once this returns. On failure
// nothing of a partly read document is handed out.
Result<PythonOutput> parse_python_output(std::string_view text) { return Reader(text).document(); }

}  // namespace quorvel::commands
