// The document list, the block query, block updates and the block search over a real vault database.
#include "commands/document_queries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/document_vault.hpp"

namespace quorvel::commands {
namespace {

// GoogleTest builds a new fixture for every test, so each one starts with its own empty vault and
// may rely on that, as the JSON test does when it expects block id 1. The helpers take the state
// lock themselves and give it back on return. Tests that lock directly therefore do so in an inner
// block that ends before the next helper or query call.
class DocumentQueriesTest : public ::testing::Test {
 protected:
  // The import time is passed in so that a test decides the list order, not the clock. The
  // filename is pasted into the JSON array text without escaping, so a name with a quote in it
  // gives a file_path that is not valid JSON; the tests here only compare that column as text.
  std::int64_t add_document(const std::string& filename, const std::string& imported_at) {
    auto locked = vault_.state().lock();
    auto st =
        locked.db().execute("INSERT INTO documents (filename, file_path, imported_at) VALUES (?1, ?2, ?3)",
                            {filename, "[\"/vault/" + filename + "\"]", imported_at});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method must return
    // the row id. The id is read under the same lock as the insert.
    EXPECT_TRUE(st) << st.error();
    return locked.db().last_insert_rowid();
  }
  // Without a tag argument the block is stored with a NULL tag, which reads back as nullopt.
  std::int64_t add_block(std::int64_t doc, const std::string& text, db::Value tag = std::monostate{},
                         std::int64_t page = 0) {
    auto locked = vault_.state().lock();
    auto st = locked.db().execute(
        "INSERT INTO document_blocks (document_id, text, box_coords, confidence, tag, page) "
        "VALUES (?1, ?2, '[[1,2],[3,4]]', 0.75, ?3, ?4)",
        {doc, text, tag, page});
    EXPECT_TRUE(st) << st.error();
    return locked.db().last_insert_rowid();
  }
  // Sorting drops the order of the hits, so callers compare only which texts were found and must
  // sort their expected list the same way. A failed search marks the test as failed and gives an
  // empty list.
  std::vector<std::string> search_texts(const std::string& query) {
    auto hits = search_document_blocks(vault_.state(), query);
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::string> texts;
    if (hits) {
      for (const auto& hit : *hits) texts.push_back(hit.block.text);
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  testing::DocumentVault vault_;
};

TEST_F(DocumentQueriesTest, EmptyVaultAnswersEmptyLists) {
  auto documents = get_documents(vault_.state());
  ASSERT_TRUE(documents) << documents.error();
  EXPECT_TRUE(documents->empty());
  // An id that no document has is not an error; it gives an empty list.
  auto blocks = get_document_blocks(vault_.state(), 42);
  ASSERT_TRUE(blocks) << blocks.error();
  EXPECT_TRUE(blocks->empty());
  EXPECT_TRUE(search_texts("").empty());
}

TEST_F(DocumentQueriesTest, DocumentsComeNewestFirstAndBlocksInInsertOrder) {
  auto older = add_document("older.pdf", "2024-01-01 10:00:00");
  auto newer = add_document("newer.png", "2025-06-30 08:15:00");
  add_block(older, "first", "a,b", 0);
  // This block sits between the two of the older document, so a block query that ignored the
  // document id would return three rows below and not two.
  add_block(newer, "other");
  add_block(older, "second", std::monostate{}, 1);

  auto documents = get_documents(vault_.state());
  ASSERT_TRUE(documents) << documents.error();
  ASSERT_EQ(documents->size(), 2u);
  EXPECT_EQ((*documents)[0].id, newer);
  EXPECT_EQ((*documents)[1].filename, "older.pdf");
  EXPECT_EQ((*documents)[1].imported_at, "2024-01-01 10:00:00");

  auto blocks = get_document_blocks(vault_.state(), older);
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].text, "first");
  EXPECT_EQ((*blocks)[0].tag, "a,b");
  EXPECT_EQ((*blocks)[1].text, "second");
  EXPECT_EQ((*blocks)[1].tag, std::nullopt);
  EXPECT_EQ((*blocks)[1].page, 1);
}

// box_coords and file_path hold JSON text in their columns. They must come out as quoted strings
// with their inner quotes escaped, not as nested arrays.
TEST_F(DocumentQueriesTest, JsonFormsKeepDeclaredKeyOrderAndJsonTextsAsStrings) {
  auto doc = add_document("scan.pdf", "2024-01-01 10:00:00");
  add_block(doc, "Hello");
  auto hits = search_document_blocks(vault_.state(), "hello");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  std::string text = to_json_text(to_json(hits->front()));
  std::string expected_block = "{\"id\":1,\"document_id\":" + std::to_string(doc) +
                               ",\"text\":\"Hello\",\"box_coords\":\"[[1,2],[3,4]]\",\"confidence\":0.75,"
                               "\"tag\":null,\"page\":0}";
  std::string expected_document = "{\"id\":" + std::to_string(doc) +
                                  ",\"filename\":\"scan.pdf\",\"file_path\":\"[\\\"/vault/scan.pdf\\\"]\","
                                  "\"imported_at\":\"2024-01-01 10:00:00\"}";
  EXPECT_EQ(text, "{\"block\":" + expected_block + ",\"document\":" + expected_document + "}");
}

TEST_F(DocumentQueriesTest, SearchUsesUnescapedLikeWithAsciiOnlyCaseFolding) {
  auto doc = add_document("a.png", "2024-01-01 10:00:00");
  add_block(doc, "abc");
  add_block(doc, "aXc");
  add_block(doc, "a-c");
  add_block(doc, "ac");
  add_block(doc, "100% sure");
  add_block(doc, "ÄRGER");
  add_block(doc, "");
  add_block(doc, "plain", "Invoice,2020");

  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // The query may match anywhere in the text, and its own % and _ keep their LIKE meaning. "a_c"
  // needs exactly one character between a and c, so "ac" is left out; "_" needs at least one
  // character, so it finds all but the empty text, which "%" does find.
  const Case cases[] = {
      {"a_c", {"a-c", "aXc", "abc"}},
      {"ABC", {"abc"}},
      {"%", {"", "100% sure", "a-c", "aXc", "abc", "ac", "plain", "ÄRGER"}},
      {"_", {"100% sure", "a-c", "aXc", "abc", "ac", "plain", "ÄRGER"}},
      {"0% s", {"100% sure"}},
      {"ärger", {}},  // no case folding outside A-Z
      {"RGER", {"ÄRGER"}},
      {"invoice", {"plain"}},  // found by its tag
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(search_texts(c.query), expected) << "query: " << c.query;
  }
}

// All 80 blocks match. The 40 of the newer document fill places 0 to 39 and leave 10 for the older
// one. A limit applied in insert order, before sorting, would let the older document's 40 in
// first.
TEST_F(DocumentQueriesTest, SearchReturnsAtMostFiftyHitsNewestDocumentsFirst) {
  auto old_doc = add_document("old.png", "2020-01-01 00:00:00");
  auto new_doc = add_document("new.png", "2024-01-01 00:00:00");
  for (int k = 0; k < 40; ++k) add_block(old_doc, "match old " + std::to_string(k));
  for (int k = 0; k < 40; ++k) add_block(new_doc, "match new " + std::to_string(k));

  auto hits = search_document_blocks(vault_.state(), "match");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 50u);
  for (std::size_t k = 0; k < 40; ++k) EXPECT_EQ((*hits)[k].document.id, new_doc) << k;
  for (std::size_t k = 40; k < 50; ++k) EXPECT_EQ((*hits)[k].document.id, old_doc) << k;
}

TEST_F(DocumentQueriesTest, UpdateStoresTextAndTagIncludingNull) {
  auto doc = add_document("a.png", "2024-01-01 10:00:00");
  auto block = add_block(doc, "teh text", "old");

  ASSERT_TRUE(update_document_block(vault_.state(), block, "the text", std::string("x, y")));
  auto blocks = get_document_blocks(vault_.state(), doc);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->at(0).text, "the text");
  EXPECT_EQ(blocks->at(0).tag, "x, y");

  ASSERT_TRUE(update_document_block(vault_.state(), block, "the text", std::nullopt));
  blocks = get_document_blocks(vault_.state(), doc);
  EXPECT_EQ(blocks->at(0).tag, std::nullopt);

  // Updating an id that does not exist still succeeds, so success does not tell a caller that a
  // row was changed.
  EXPECT_TRUE(update_document_block(vault_.state(), 9999, "nobody", std::nullopt));
}

TEST_F(DocumentQueriesTest, StoredValuesOfTheWrongTypeFailTheReadAndReleaseTheLock) {
  auto doc = add_document("a.png", "2024-01-01 10:00:00");
  add_block(doc, "fine");
  {
    auto locked = vault_.state().lock();
    // A blob where the tag must be text or null, and a real number where the page must be an integer.
    ASSERT_TRUE(locked.db().execute("UPDATE document_blocks SET tag = x'00ff'"));
  }
  auto blocks = get_document_blocks(vault_.state(), doc);
  ASSERT_FALSE(blocks);
  EXPECT_NE(blocks.error().find("tag"), std::string::npos) << blocks.error();
  // The search reads the same tag column, so its one matching block makes the whole call fail; the
  // bad row is not skipped.
  EXPECT_FALSE(search_document_blocks(vault_.state(), "fine"));

  {
    // Taking the lock again after two failed reads is what checks that a failed read gives it
    // back.
    auto locked = vault_.state().lock();
    // The tag is set to NULL first, so only the page can cause the next failure. 1.5 has a
    // fraction, so SQLite cannot turn it into an integer on storing.
    ASSERT_TRUE(locked.db().execute("UPDATE document_blocks SET tag = NULL, page = 1.5"));
  }
  EXPECT_FALSE(get_document_blocks(vault_.state(), doc));
  {
    auto locked = vault_.state().lock();
    // An integer confidence is fine: it reads as a double.
    ASSERT_TRUE(locked.db().execute("UPDATE document_blocks SET page = 2, confidence = 1"));
  }
  blocks = get_document_blocks(vault_.state(), doc);
  ASSERT_TRUE(blocks) << blocks.error();
  EXPECT_EQ(blocks->at(0).confidence, 1.0);
  EXPECT_EQ(blocks->at(0).page, 2);
}

// The list the page receives is written as the rows are read; it is the JSON text of the list of
// records, also when the stored text needs escaping or repair, and fails as the list does.
TEST_F(DocumentQueriesTest, ListAsJsonTextIsTheJsonOfTheListsRecords) {
  // A failed read gives an empty string, which no list text can equal, since even an empty list is
  // written as "[]".
  const auto as_json = [&] {
    auto records = get_documents(vault_.state());
    EXPECT_TRUE(records) << records.error();
    return records ? to_json_text(std::span<const DocumentRecord>(*records)) : std::string();
  };
  auto text = get_documents_json(vault_.state());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "[]");

  for (const std::string& name : {std::string("plain.pdf"), std::string("say \"hi\"\\\n.png"),
                                  std::string("Zürich \xff.jpg"), std::string("tab\there")}) {
    // The name length picks a month from 1 to 9, so one digit after the 0 is enough. The four
    // names have 9, 14, 13 and 8 bytes and land in January, June, May and September; the third
    // therefore belongs before the second in a newest-first list, though it was inserted later.
    add_document(name, "2024-0" + std::to_string(name.size() % 9 + 1) + "-01 10:00:00");
    text = get_documents_json(vault_.state());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, as_json());
  }

  {
    auto locked = vault_.state().lock();
    // This is the January row, the oldest, so it comes last in the list. The failure arrives after
    // the other rows were read, and the call must still give an error and not the text written so
    // far.
    ASSERT_TRUE(locked.db().execute("UPDATE documents SET filename = x'00ff' WHERE filename = 'plain.pdf'"));
  }
  auto records = get_documents(vault_.state());
  ASSERT_FALSE(records);
  text = get_documents_json(vault_.state());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), records.error());
}

}  // namespace
}  // namespace quorvel::commands
