// The JSON text of record lists is the text the library gives for the same records built as a tree
// of JSON values, byte for byte, whatever the stored text holds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "commands/document_records.hpp"

namespace quorvel::commands {
namespace {

// Builds the expected text the slow way, one JSON value per record. ordered_json keeps keys in the
// order they were added, where the plain json type would sort them. Starting from array() makes an
// empty list "[]"; a default value would be written as null.
template <class Record>
std::string through_the_tree(const std::vector<Record>& records) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& record : records) array.push_back(to_json(record));
  return to_json_text(array);
}

// Text a database column may hold, each of which the library escapes or repairs its own way.
const std::vector<std::string> kTexts = {
    "",
    "scan-0001.pdf",
    "[\"/vault/documents/7/page-0.png\",\"/vault/documents/7/page-1.png\"]",
    "say \"cheese\"",
    "C:\\scans\\back\\slash",
    "line\nbreak\ttab\rreturn\bback\fform",
    std::string("nul\0byte", 8),
    "\x01\x1f control \x7f delete",
    "Zürich, Łódź, 東京, 🦓",
    "lone \xff byte",
    "cut short \xe2\x82",
    "overlong \xc0\xaf and surrogate \xed\xa0\x80",
    std::string(5000, 'x'),
};

TEST(RecordListJson, DocumentsBlocksAndHitsWriteAsTheTreeDoes) {
  std::vector<DocumentRecord> documents;
  std::vector<DocumentBlockRecord> blocks;
  // Both ends of the 64-bit range are here, so a writer that went through a narrower type or a
  // double would differ.
  const std::vector<std::int64_t> numbers = {
      0, 1, -1, 42, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  // JSON has no form for NaN or infinity and the library writes null for them, so the direct
  // writer must do the same. Negative zero must keep its sign.
  const std::vector<double> reals = {0.93,
                                     0.0,
                                     -0.0,
                                     1.0,
                                     0.1,
                                     1e-7,
                                     12345.678,
                                     1e300,
                                     std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    const std::string& text = kTexts[i];
    // The shift by 3 gives the two text fields of a record different content, wrapping at the end:
    // record 12 takes text 2.
    const std::string& other = kTexts[(i + 3) % kTexts.size()];
    documents.push_back({numbers[i % numbers.size()], text, other, "2024-03-10 12:00:00"});
    // Even records have no tag and odd ones repeat their text as the tag, so null and escaped tags
    // are both covered. Record 1, for example, has id 1, document id -1, confidence 0.0 and page
    // 42.
    blocks.push_back({numbers[i % numbers.size()], numbers[(i + 1) % numbers.size()], text, other,
                      reals[i % reals.size()], i % 2 == 0 ? std::optional<std::string>() : text,
                      numbers[(i + 2) % numbers.size()]});
  }
  std::vector<SearchResult> hits;
  // Pairs go by position alone, so a block's document_id need not equal the id of the document
  // beside it; only the writing is compared.
  for (std::size_t i = 0; i < blocks.size(); ++i) hits.push_back({blocks[i], documents[i]});

  // No record, one record and all 13 cover the empty list, a list without a comma and one with
  // commas between records.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, documents.size()}) {
    SCOPED_TRACE(n);
    const std::vector<DocumentRecord> some_documents(documents.begin(), documents.begin() + n);
    const std::vector<DocumentBlockRecord> some_blocks(blocks.begin(), blocks.begin() + n);
    const std::vector<SearchResult> some_hits(hits.begin(), hits.begin() + n);
    EXPECT_EQ(to_json_text(std::span<const DocumentRecord>(some_documents)),
              through_the_tree(some_documents));
    EXPECT_EQ(to_json_text(std::span<const DocumentBlockRecord>(some_blocks)), through_the_tree(some_blocks));
    EXPECT_EQ(to_json_text(std::span<const SearchResult>(some_hits)), through_the_tree(some_hits));
  }
}

}  // namespace
}  // namespace quorvel::commands
