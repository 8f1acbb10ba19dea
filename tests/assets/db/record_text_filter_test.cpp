// The raw-record name test against SQLite's own reading of the record, on records written by
// hand to hit every way a reader that does not parse could go wrong: nested and repeated "name"
// keys, escapes in keys and names, blanks, other value types, wildcards and case.

#include "assets/db/detail/record_text_filter.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace kavro::assets::sqlite {
namespace {

constexpr std::string_view kReference = "lower(json_extract(?1,'$.name')) LIKE '%'||lower(?2)||'%'";

class RecordTextFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    ASSERT_TRUE(register_record_text_filter(db));
  }

  // The answer as text ("1", "0" or "null"), so that a NULL is told from a 0; "error" when SQLite
  // refuses the record (malformed JSON), which the fast form must then do too.
  std::string answer(std::string_view expression, const std::string& record,
                     const std::string& text) {
    auto row = db.query_row(
        "SELECT coalesce(CAST((" + std::string(expression) + ") AS TEXT),'null')", record, text);
    if (!row)
      return "error";
    return row->text(0).value_or("error");
  }

  Database db;
};

TEST_F(RecordTextFilterTest, answers_as_sqlite_reads_the_record_and_decides_plain_names) {
  struct Case {
    std::string record;
    bool decided; // whether the raw reader answers by itself for a text without wildcards
  };
  const std::vector<Case> records = {
      {R"({"id":"a","name":"Beach Day.mp4","tags":[]})", true},
      {R"( { "id" : "a" , "name" : "beach" } )", true},
      {"{\n\t\"name\":\"SUNSET at the BEACH\"\r\n}", true},
      {R"({"meta":{"name":"beach"},"name":"city"})", true},
      {R"({"list":[{"name":"beach"},"]}"],"name":"city"})", true},
      {R"({"note":"a \"name\":\"beach\" inside","name":"forest"})", true},
      {R"({"size":12,"ok":true,"none":null,"name":"plain"})", true},
      {R"({"name":"caf\u00e9 beach"})", false},
      {R"({"name":"back\\slash beach"})", false},
      {R"({"na\u006de":"beach"})", false},
      // SQLite takes the first "name" of an object, and so does the reader, stopping there.
      {R"({"name":"city","name":"beach"})", true},
      {R"({"name":"beach","meta":{"list":[1,2,{"k":"v"}]},"tags":["a","b"]})", true},
      {R"({"name":42})", false},
      {R"({"name":null})", false},
      {R"({"id":"no name"})", false},
      {R"({"name":"beach"} trailing)", false},
      {R"(["name","beach"])", false},
      {R"({"name":"Straße BEACH"})", true},
  };
  const std::vector<std::string> texts = {"beach", "BEACH", "ach d", "", "é", "city", "x"};
  for (const auto& [record, decided] : records) {
    for (const auto& text : texts) {
      const std::string fast = answer(
          "coalesce(record_name_holds(?1,?2)," + std::string(kReference) + ")", record, text);
      EXPECT_EQ(fast, answer(kReference, record, text)) << record << " / " << text;
      if (decided) {
        EXPECT_NE(answer("record_name_holds(?1,?2)", record, text), "null")
            << record << " / " << text;
      }
    }
  }
}

TEST_F(RecordTextFilterTest, leaves_wildcards_and_nulls_to_sqlite) {
  const std::string record = R"({"name":"100% beach_day"})";
  for (const std::string text : {"%", "_", "0%b", "h_d"}) {
    EXPECT_EQ(answer("record_name_holds(?1,?2)", record, text), "null") << text;
    EXPECT_EQ(
        answer("coalesce(record_name_holds(?1,?2)," + std::string(kReference) + ")", record, text),
        answer(kReference, record, text))
        << text;
  }
  auto row = db.query_row("SELECT record_name_holds(NULL,'a') IS NULL AND "
                          "record_name_holds('{\"name\":\"a\"}',NULL) IS NULL");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->integer(0).value_or(-1), 1);
}

} // namespace
} // namespace kavro::assets::sqlite
