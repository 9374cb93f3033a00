/*
 * Pins down how timeline records are read from JSON and written back, by exact text. Inputs are
 * parsed into a json value and handed to the reader, which gives either a record or an error
 * message; one table of inputs covers the failures, another the successes. The writer is then
 * checked against literal output, including absent fields and text that is not UTF-8. Last,
 * written records are read again and compared with the originals, so a change to field names or
 * null handling on one side alone shows up here.
 */
#include "commands/timeline_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::commands {
namespace {

using nlohmann::json;

// Each input must be well-formed JSON: json::parse throws on a syntax error, so such text would
// never reach the reader. Number limits also show up at this step. The parser keeps 2^63 as an
// unsigned integer, but turns 2^64 and anything below -2^63 into a double, which is why those
// cases expect a floating point message.
Result<TimelineRecord> parse_text(const std::string& text) {
  return parse_timeline_record(json::parse(text));
}

// The members point at string literals, which live for the whole program, so rows can be copied
// into the vector without owning anything.
struct RejectCase {
  const char* name;
  const char* input;
  // The complete expected error, compared in full rather than searched for a fragment.
  const char* message;
};

// Every message the reader gives, and which one wins when several things are wrong.
TEST(TimelineRecordReader, RejectsWithTheExpectedMessage) {
  const std::string enum_expected = ", expected internally tagged enum TimelineRecord";
  const std::string variants = ", expected one of `Travel`, `Employment`, `Residence`";
  // Array cases count the elements after the tag, so `["Travel"]` has length 0. Elements are
  // checked in order before the length: `["Travel", 2.5]` reports the bad id, not a length of 1. A
  // surplus is reported with the full count, 7 against 6 for Travel, and the seventh element's
  // type is not examined. In object cases the winning key follows from nlohmann::json keeping keys
  // sorted: with `purpose`, `id` and `city` all wrong, `city` is met first and its value 2 appears
  // in the message.
  const std::vector<RejectCase> cases = {
      // The form of the value.
      {"null", "null", "invalid type: null, expected internally tagged enum TimelineRecord"},
      {"boolean", "true", "invalid type: boolean `true`, expected internally tagged enum TimelineRecord"},
      {"number", "5", "invalid type: integer `5`, expected internally tagged enum TimelineRecord"},
      {"string", R"("Travel")",
       R"(invalid type: string "Travel", expected internally tagged enum TimelineRecord)"},
      // The tag.
      {"no tag", R"({"id": 1})", "missing field `category`"},
      {"empty object", "{}", "missing field `category`"},
      {"capitalised tag key", R"({"Category": "Travel"})", "missing field `category`"},
      {"tag is a number", R"({"category": 0})", "invalid type: integer `0`, expected variant identifier"},
      {"tag is null", R"({"category": null})", "invalid type: null, expected variant identifier"},
      {"tag in lower case", R"({"category": "travel"})",
       "unknown variant `travel`, expected one of `Travel`, `Employment`, `Residence`"},
      {"tag with a trailing blank", R"({"category": "Travel "})",
       "unknown variant `Travel `, expected one of `Travel`, `Employment`, `Residence`"},
      {"tag checked before fields", R"({"city": 1, "id": "x", "category": "Nope"})",
       "unknown variant `Nope`, expected one of `Travel`, `Employment`, `Residence`"},
      // The id.
      {"id with a fraction", R"({"category": "Travel", "id": 7.5})",
       "invalid type: floating point `7.5`, expected i64"},
      {"id written 3.0", R"({"category": "Travel", "id": 3.0})",
       "invalid type: floating point `3.0`, expected i64"},
      {"id with an exponent", R"({"category": "Travel", "id": 1e2})",
       "invalid type: floating point `100.0`, expected i64"},
      {"id as a string", R"({"category": "Travel", "id": "7"})", R"(invalid type: string "7", expected i64)"},
      {"id as a boolean", R"({"category": "Travel", "id": false})",
       "invalid type: boolean `false`, expected i64"},
      {"id as an array", R"({"category": "Travel", "id": [1]})", "invalid type: sequence, expected i64"},
      {"id as an object", R"({"category": "Travel", "id": {}})", "invalid type: map, expected i64"},
      {"id 2^63", R"({"category": "Travel", "id": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"id 2^64-1", R"({"category": "Employment", "id": 18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"id 2^64", R"({"category": "Travel", "id": 18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected i64"},
      {"id below -2^63", R"({"category": "Travel", "id": -9223372036854775809})",
       "invalid type: floating point `-9223372036854775808.0`, expected i64"},
      // Texts.
      {"text as a number", R"({"category": "Travel", "city": 5})",
       "invalid type: integer `5`, expected a string"},
      {"text as a boolean", R"({"category": "Residence", "zip_code": true})",
       "invalid type: boolean `true`, expected a string"},
      {"text as an object", R"({"category": "Employment", "description": {"a": 1}})",
       "invalid type: map, expected a string"},
      // Several bad fields of an object: the key that sorts first by bytes wins, whatever the
      // order in the text.
      {"first key by bytes wins", R"({"purpose": 1, "id": "x", "city": 2, "category": "Travel"})",
       "invalid type: integer `2`, expected a string"},
      {"address before zip_code", R"({"category": "Residence", "zip_code": 1, "address": false})",
       "invalid type: boolean `false`, expected a string"},
      {"end_date before id", R"({"id": 1.5, "end_date": 3, "category": "Employment"})",
       "invalid type: integer `3`, expected a string"},
      // Array form.
      {"empty array", "[]", "missing field `category`"},
      {"array tag not a string", "[0]", "invalid type: integer `0`, expected variant identifier"},
      {"array tag unknown", R"(["Home"])",
       "unknown variant `Home`, expected one of `Travel`, `Employment`, `Residence`"},
      {"array with only the tag", R"(["Travel"])",
       "invalid length 0, expected struct variant TimelineRecord::Travel with 6 elements"},
      {"residence one short", R"(["Residence", null, null, null, null, null, null, null])",
       "invalid length 7, expected struct variant TimelineRecord::Residence with 8 elements"},
      {"employment one short", R"(["Employment", 1, "a", "b", "c", "d"])",
       "invalid length 5, expected struct variant TimelineRecord::Employment with 6 elements"},
      {"travel one too many", R"(["Travel", null, null, null, null, null, null, null])",
       "invalid length 7, expected 6 elements in sequence"},
      {"residence far too many", R"(["Residence", 1, "", "", "", "", "", "", "", "x", 5])",
       "invalid length 10, expected 8 elements in sequence"},
      {"extra elements are not read", R"(["Travel", null, null, null, null, null, null, 5])",
       "invalid length 7, expected 6 elements in sequence"},
      {"first bad element by position", R"(["Travel", null, 1, "x", 2])",
       "invalid type: integer `1`, expected a string"},
      {"bad element before the shortfall", R"(["Travel", 2.5])",
       "invalid type: floating point `2.5`, expected i64"},
      {"bad element before the surplus", R"(["Travel", null, null, null, null, null, 9, null])",
       "invalid type: integer `9`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = parse_text(c.input);
    // Fatal, so an input accepted by mistake stops the test before error() is read from a
    // successful result. The later rows do not run in that case, whereas a wrong message below
    // lets the loop go on.
    ASSERT_FALSE(record.ok()) << c.input;
    EXPECT_EQ(record.error(), c.message);
  }
}

struct AcceptCase {
  const char* name;
  const char* input;
  // Fields not named in a row's initializer keep their defaults, which stand for absent. A row
  // therefore also checks that the reader set nothing beyond what it lists.
  TimelineRecord expected;
};

TEST(TimelineRecordReader, ReadsObjectAndArrayForms) {
  // The array form fills fields by position. In the Employment row, 3 is the id, "2020-01-01" the
  // start_date, null leaves end_date absent, "ACME" is the employer and "" is a job_title that is
  // present but empty. In the object form, a key the chosen kind does not have is skipped without
  // a type check, so `purpose` may be 1 in a Residence. Keys match by case, which makes `Id` and
  // `CITY` unknown.
  const std::vector<AcceptCase> cases = {
      {"tag alone", R"({"category": "Travel"})", TravelRecord{}},
      {"tag last", R"({"id": 7, "city": "Oslo", "category": "Travel"})",
       TravelRecord{.id = 7, .city = "Oslo"}},
      {"negative id", R"({"category": "Employment", "id": -7})", EmploymentRecord{.id = -7}},
      {"id bounds", R"({"category": "Residence", "id": 9223372036854775807})",
       ResidenceRecord{.id = 9223372036854775807}},
      {"lowest id", R"({"category": "Residence", "id": -9223372036854775808})",
       ResidenceRecord{.id = INT64_MIN}},
      {"nulls are absent", R"({"category": "Travel", "id": null, "start_date": null, "purpose": null})",
       TravelRecord{}},
      {"empty text stays empty", R"({"category": "Travel", "start_date": "", "end_date": null})",
       TravelRecord{.start_date = ""}},
      {"keys of other kinds and unknown keys are skipped",
       R"({"category": "Travel", "employer": 5, "zip_code": [1, 2], "Id": "x", "CITY": {}, "purpose": "work"})",
       TravelRecord{.purpose = "work"}},
      {"shared field names go to the right kind",
       R"({"category": "Residence", "city": "Bergen", "country": "NO",
        "purpose": 1})",
       ResidenceRecord{.city = "Bergen", .country = "NO"}},
      {"array form", R"(["Employment", 3, "2020-01-01", null, "ACME", "", "builds things"])",
       EmploymentRecord{.id = 3,
                        .start_date = "2020-01-01",
                        .employer = "ACME",
                        .job_title = "",
                        .description = "builds things"}},
      {"array form residence", R"(["Residence", null, "a", "b", "c", "d", "e", "f", "g"])",
       ResidenceRecord{.start_date = "a",
                       .end_date = "b",
                       .address = "c",
                       .city = "d",
                       .state = "e",
                       .zip_code = "f",
                       .country = "g"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = parse_text(c.input);
    // Must come before the dereference below, which needs a successful result.
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ(*record, c.expected);
  }
}

// Key order is part of the contract. A default nlohmann::json object sorts its keys, so dumping
// one would put `address` ahead of `category` and fail the Residence check.
TEST(TimelineRecordWriter, WritesCategoryFirstThenEveryFieldCompactly) {
  // Absent fields are written as null, not left out.
  EXPECT_EQ(serialize_timeline_record(TravelRecord{}),
            R"({"category":"Travel","id":null,"start_date":null,"end_date":null,"country":null,"city":null,)"
            R"("purpose":null})");
  // An empty start_date is written as "" while the absent end_date becomes null, so the two states
  // stay distinct in the output.
  EXPECT_EQ(serialize_timeline_record(EmploymentRecord{.id = -12, .start_date = "", .description = "x"}),
            R"({"category":"Employment","id":-12,"start_date":"","end_date":null,"employer":null,)"
            R"("job_title":null,"description":"x"})");
  EXPECT_EQ(serialize_timeline_record(ResidenceRecord{.id = 4,
                                                      .start_date = "2019-01-01",
                                                      .end_date = "2020-01-01",
                                                      .address = "1 Main St",
                                                      .city = "Springfield",
                                                      .state = "IL",
                                                      .zip_code = "62701",
                                                      .country = "US"}),
            R"({"category":"Residence","id":4,"start_date":"2019-01-01","end_date":"2020-01-01",)"
            R"("address":"1 Main St","city":"Springfield","state":"IL","zip_code":"62701","country":"US"})");
  EXPECT_EQ(serialize_timeline_records({}), "[]");
  // Records keep their input order, and two of different kinds may share an id.
  EXPECT_EQ(serialize_timeline_records({TravelRecord{.id = 1}, EmploymentRecord{.id = 1}}),
            R"([{"category":"Travel","id":1,"start_date":null,"end_date":null,"country":null,"city":null,)"
            R"("purpose":null},{"category":"Employment","id":1,"start_date":null,"end_date":null,)"
            R"("employer":null,"job_title":null,"description":null}])");
}

// Text the writer cannot put in JSON as it stands (bytes that are not UTF-8) must not throw out of
// the writer: the bad byte is replaced and the output stays valid JSON.
TEST(TimelineRecordWriter, NeverFailsOnTextThatIsNotUtf8) {
  // Declared outside the macro because ASSERT_NO_THROW puts its statement in a block of its own,
  // and the checks below still need the result.
  std::string text;
  // The byte 0xFF can't occur in UTF-8, and nlohmann's dump throws on it under its default strict
  // error handling.
  ASSERT_NO_THROW(text = serialize_timeline_record(TravelRecord{.city = std::string("Oslo\xff")}));
  // EF BF BD is U+FFFD, the replacement character: one bad byte becomes these three, and the valid
  // text before it is kept.
  EXPECT_NE(text.find("\"city\":\"Oslo\xEF\xBF\xBD\""), std::string::npos) << text;
  EXPECT_TRUE(json::accept(text));
}

TEST(TimelineRecordRoundTrip, WriterOutputReadsBackAsTheSameRecord) {
  // Mixes quotes, backslashes, newline, carriage return, tab, a control byte, and two- and
  // three-byte UTF-8 characters. A hex escape takes in every hex digit after it, so keep the
  // spaces behind \x01 and \xAC if the text is edited.
  const std::string tricky = "say \"hi\"\\ back\\slash\nnew line\r\ttab \x01 \xC3\xA6\xE2\x82\xAC 'quote'";
  // Text here must be valid UTF-8, since a replaced byte would not compare equal after reading
  // back. Distinct values such as "a", "b" and "c" in neighbouring fields reveal a swap between
  // them.
  const std::vector<TimelineRecord> records = {
      TravelRecord{},
      TravelRecord{.id = 1,
                   .start_date = "2024-01-02",
                   .end_date = "",
                   .country = tricky,
                   .city = "  padded  ",
                   .purpose = "\"; DROP TABLE travel_records; --"},
      EmploymentRecord{.id = INT64_MIN, .employer = tricky, .job_title = "", .description = "line1\nline2"},
      EmploymentRecord{.id = INT64_MAX,
                       .start_date = "x",
                       .end_date = "y",
                       .employer = "a",
                       .job_title = "b",
                       .description = "c"},
      ResidenceRecord{.id = 0,
                      .start_date = "",
                      .end_date = "",
                      .address = tricky,
                      .city = "\\",
                      .state = "\"",
                      .zip_code = "\n",
                      .country = ""},
  };
  for (const auto& record : records) {
    const auto text = serialize_timeline_record(record);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos) << "output must be one compact line";
    auto back = parse_timeline_record(json::parse(text));
    ASSERT_TRUE(back.ok()) << back.error();
    // Equality covers absent against empty too: an end_date of "" must not return as absent.
    EXPECT_EQ(*back, record);
  }
}

}  // namespace
}  // namespace quorvel::commands
