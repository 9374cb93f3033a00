// Reading the OCR adapter's output document: accepted forms and the error texts with their places.
#include "commands/ocr_output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quorvel::commands {
namespace {

// One document carries the lenient forms together: blank space at both ends, string escapes, an
// unknown key with a nested value at the top and another inside a block, an integer where a double
// is stored, and `tag` absent, set and null. If parsing fails, the ASSERT prints the error with
// its place and stops before the result is used.
TEST(OcrOutputTest, ReadsBlocksWithOptionalTagAndIgnoresUnknownKeys) {
  auto output = parse_python_output(
      " \n{\"images\": [\"/d/p0.png\", \"/d/\\u00e9.png\"], \"engine\": {\"name\": [1, null]},\n"
      " \"blocks\": [{\"text\": \"Hi \\\"x\\\"\", \"bbox\": [[1, -2], [3, 4]], \"confidence\": 1,\n"
      "              \"page\": 0, \"extra\": true},\n"
      "             {\"text\": \"\", \"bbox\": [], \"confidence\": 0.25, \"tag\": \"a,b\", \"page\": 1},\n"
      "             {\"text\": \"t\", \"bbox\": [[2147483647, -2147483648]], \"confidence\": -1e-2,"
      " \"tag\": null, \"page\": 0}]}\n\n");
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->images, (std::vector<std::string>{"/d/p0.png", "/d/\xC3\xA9.png"}));
  ASSERT_EQ(output->blocks.size(), 3u);
  EXPECT_EQ(output->blocks[0].text, "Hi \"x\"");
  EXPECT_EQ(output->blocks[0].bbox, (std::vector<std::vector<std::int32_t>>{{1, -2}, {3, 4}}));
  EXPECT_EQ(output->blocks[0].confidence, 1.0);
  EXPECT_EQ(output->blocks[0].tag, std::nullopt);
  EXPECT_EQ(output->blocks[1].tag, "a,b");
  EXPECT_EQ(output->blocks[1].page, 1);
  // The third box holds both ends of the 32-bit range, 2147483647 and -2147483648, so the range
  // check must include its limits.
  EXPECT_EQ(output->blocks[2].bbox[0][1], -2147483648);
  EXPECT_DOUBLE_EQ(output->blocks[2].confidence, -0.01);
}

// Both arrays must be present but may be empty; leaving one out is a fault, as the missing-field
// cases below show.
TEST(OcrOutputTest, EmptyArraysAreADocument) {
  auto output = parse_python_output("{\"images\":[],\"blocks\":[]}");
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->images.empty());
  EXPECT_TRUE(output->blocks.empty());
}

// Splices the text in without quotes, so `number` reaches the parser exactly as written and its
// value lands in blocks[0].confidence.
std::string with_confidence(const std::string& number) {
  return "{\"images\":[],\"blocks\":[{\"text\":\"a\",\"bbox\":[],\"confidence\":" + number + ",\"page\":0}]}";
}

// Confidences in every form JSON allows, including numbers past what a double holds: too small
// reads as zero (with its sign), too large is refused.
TEST(OcrOutputTest, ConfidencesReadInEveryNumberForm) {
  // This is 1e-401 spelled out without an exponent, far below the smallest double (about
  // 4.9e-324), so the underflow has to show from the digits alone.
  const std::string tiny_by_digits = "0." + std::string(400, '0') + "1";
  // A little over 1e400 in plain digits, past the largest double (about 1.8e308); the fraction
  // makes it a floating-point form instead of an integer.
  const std::string huge_by_digits = "1" + std::string(400, '0') + ".5";
  struct Case {
    std::string number;
    double value;
  };
  // The last number is 2^64, one more than an unsigned 64-bit integer holds, so it must be read as
  // a double, which represents it exactly.
  const Case cases[] = {
      {"0.93", 0.93},
      {"1", 1.0},
      {"-0.5", -0.5},
      {"9.3e-1", 0.93},
      {"93E-2", 0.93},
      {"0.0", 0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.1e+1", 1.0},
      {tiny_by_digits, 0.0},
      {"1e-99999999999999999999", 0.0},
      {"18446744073709551616", 18446744073709551616.0},
  };
  for (const auto& c : cases) {
    auto output = parse_python_output(with_confidence(c.number));
    ASSERT_TRUE(output) << c.number << ": " << output.error();
    EXPECT_EQ(output->blocks[0].confidence, c.value) << c.number;
    // -0.0 == 0.0 is true, so the comparison above cannot tell `-1e-400` from `1e-400`; the sign
    // bit can.
    EXPECT_EQ(std::signbit(output->blocks[0].confidence), std::signbit(c.value)) << c.number;
  }
  for (const std::string& huge :
       {std::string("1e400"), std::string("-1e400"), huge_by_digits, std::string("1e99999999999999999999")}) {
    auto output = parse_python_output(with_confidence(huge));
    ASSERT_FALSE(output) << huge;
    // Compares just the beginning, since the column depends on how long the number is.
    EXPECT_EQ(output.error().rfind("number out of range at line 1 column ", 0), 0u) << output.error();
  }
}

TEST(OcrOutputTest, FaultsAreNamedWithTheirPlace) {
  struct Case {
    const char* output;
    const char* error;
  };
  // Lines count from 1 and columns count the characters consumed on the line. In the ` done` case
  // the document ends at column 25 and the space is 26, so the fault is at 27. A missing field is
  // reported at the closing brace of its object (column 13 for `{"images":[]}`), a duplicate at
  // the end of the repeated key, and a wrongly typed scalar after its last character: `42` gives
  // column 2. A wrongly typed array is reported before its bracket is consumed, hence column 0 for
  // `[]`.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"Processing page 1...\n{\"images\":[],\"blocks\":[]}", "expected value at line 1 column 1"},
      {"{\"images\":[],\"blocks\":[]} done", "trailing characters at line 1 column 27"},
      {"{\"images\":[],\"blocks\":[]}\n{}", "trailing characters at line 2 column 1"},
      {"{\"images\":[]}", "missing field `blocks` at line 1 column 13"},
      {"{\"blocks\":[]}", "missing field `images` at line 1 column 13"},
      {"{\"images\":[],\"blocks\":[{\"text\":\"a\",\"bbox\":[],\"confidence\":1}]}",
       "missing field `page` at line 1 column 60"},
      {"{\"images\":[],\"images\":[],\"blocks\":[]}", "duplicate field `images` at line 1 column 21"},
      {"{\"images\":[],\"blocks\":[{\"text\":\"a\",\"text\":\"b\"}]}",
       "duplicate field `text` at line 1 column 41"},
      {"[]", "invalid type: sequence, expected struct PythonOutput at line 1 column 0"},
      {"42", "invalid type: integer `42`, expected struct PythonOutput at line 1 column 2"},
      {"{\"images\":[],\"blocks\":[7]}",
       "invalid type: integer `7`, expected struct OcrBlock at line 1 column 24"},
      {"{\"images\":[],\"blocks\":[{\"text\":\"a\",\"bbox\":[[10.5,20]],\"confidence\":1,\"page\":0}]}",
       "invalid type: floating point `10.5`, expected i32 at line 1 column 48"},
      {"{\"images\":[],\"blocks\":[{\"text\":\"a\",\"bbox\":[[1e2,20]],\"confidence\":1,\"page\":0}]}",
       "invalid type: floating point `100.0`, expected i32 at line 1 column 47"},
      {"{\"images\":[],\"blocks\":[{\"text\":\"a\",\"bbox\":[],\"confidence\":1,\"page\":3000000000}]}",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 77"},
      {"{\"images\":[],\"blocks\":[{\"text\":\"a\",\"bbox\":[],\"confidence\":\"high\",\"page\":0}]}",
       "invalid type: string \"high\", expected f64 at line 1 column 64"},
      {"{\"images\":[1],\"blocks\":[]}", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {"{\"images\":null,\"blocks\":[]}", "invalid type: null, expected a sequence at line 1 column 14"},
      {"{\"images\":[],\"blocks\":[{\"text\":\"a\",\"bbox\":[],\"confidence\":1,\"tag\":5,\"page\":0}]}",
       "invalid type: integer `5`, expected a string at line 1 column 67"},
      {"{\"images\":[],\"blocks\":[],}", "trailing comma at line 1 column 26"},
      {"{\"images\":[\"a\" \"b\"],\"blocks\":[]}", "expected `,` or `]` at line 1 column 16"},
      {"{\"images\":[\"a\\q\"],\"blocks\":[]}", "invalid escape at line 1 column 15"},
      {"{\"images\":[\"a", "EOF while parsing a string at line 1 column 13"},
      {"{\"images\":[],\"blocks\":[]", "EOF while parsing an object at line 1 column 24"},
  };
  for (const auto& c : cases) {
    auto output = parse_python_output(c.output);
    ASSERT_FALSE(output) << c.output;
    EXPECT_EQ(output.error(), c.error) << c.output;
  }
}

}  // namespace
}  // namespace quorvel::commands
