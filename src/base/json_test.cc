/*
 * Checks JSON encoding and decoding from both ends: records written to exact text, text read into
 * records, and the exact error message for input that is refused. Inner and Record are converted
 * by hand-written functions over ObjectWriter and ObjectReader, while Entry gets both directions
 * from a single RecordFields list, so the two ways of binding a record are held to the same
 * behaviour. Several tests walk a table of cases and stream the input into the assertion, which
 * tells which row failed. The last test drives both parsers to the nesting limit and past it.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace zavik {
namespace {

// ToJson and FromJson have to stay in the same namespace as their record, because the templates in
// json.h find them by argument-dependent lookup. That is also how the elements of a
// std::vector<Inner> get converted.
struct Inner {
  std::string Name;
};
Json ToJson(const Inner& i) { return ObjectWriter().Add("name", i.Name).Take(); }
Result<void> FromJson(const Json& j, Inner& i) {
  // The name given to the reader starts the field name in errors. A bad item inside an Entry is
  // therefore reported as Inner.name, not under Entry.items.
  return ObjectReader(j, "Inner").Read("name", i.Name).Done();
}

struct Record {
  std::string Zeta;
  int64_t Count = 0;
  std::string Note;
  std::optional<std::vector<std::string>> Tags;
  std::vector<Inner> Items;
  bool Flag = false;
  Time When = kZeroTime;
};
Json ToJson(const Record& r) {
  return ObjectWriter()
      .Add("zeta", r.Zeta)
      .Add("count", r.Count)
      .AddOmitEmpty("note", r.Note)
      .Add("tags", r.Tags)
      .Add("items", r.Items)
      .AddOmitEmpty("flag", r.Flag)
      .Add("when", r.When)
      .Take();
}
Result<void> FromJson(const Json& j, Record& r) {
  return ObjectReader(j, "Record")
      .Read("zeta", r.Zeta)
      .Read("count", r.Count)
      .Read("note", r.Note)
      .Read("tags", r.Tags)
      .Read("items", r.Items)
      .Read("flag", r.Flag)
      .Read("when", r.When)
      .Done();
}

TEST(JsonTest, WritesFieldOrderOmitsEmptyAndEscapesHTML) {
  Record r{.Zeta = "<a & b>", .Count = 3};
  // note and flag are empty and left out, but when goes through Add and so appears even at the
  // zero time.
  EXPECT_EQ(EncodeCompact(EncodeValue(r)),
            "{\"zeta\":\"\\u003ca \\u0026 b\\u003e\",\"count\":3,\"tags\":null,\"items\":[],"
            "\"when\":\"0001-01-01T00:00:00Z\"}\n");
  // A present but empty list is a different state from the absent one above: it is written as [],
  // where the absent one gave null.
  r.Tags = std::vector<std::string>{};
  r.Note = "n";
  r.Flag = true;
  EXPECT_EQ(EncodeIndented(EncodeValue(r)),
            "{\n  \"zeta\": \"\\u003ca \\u0026 b\\u003e\",\n  \"count\": 3,\n  \"note\": \"n\",\n"
            "  \"tags\": [],\n  \"items\": [],\n  \"flag\": true,\n"
            "  \"when\": \"0001-01-01T00:00:00Z\"\n}\n");
  EXPECT_EQ(EncodeCompact(EncodeValue(2.0)), "2\n");
  EXPECT_EQ(EncodeCompact(EncodeValue(2.5)), "2.5\n");
}

TEST(JsonTest, ReadsKeysWithoutCaseIgnoresUnknownAndNull) {
  Record r;
  ASSERT_TRUE(DecodeRecord(R"({"ZETA": "z", "Count": 7, "note": null, "other": [1,2],
                               "items": [{"NAME": "x"}], "when": "2026-01-02T03:04:05.5Z"})",
                           r));
  EXPECT_EQ(r.Zeta, "z");
  EXPECT_EQ(r.Count, 7);
  EXPECT_EQ(r.Note, "");
  EXPECT_FALSE(r.Tags.has_value());
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Name, "x");
  EXPECT_EQ(FormatRFC3339Nano(r.When), "2026-01-02T03:04:05.5Z");
  // Decoding null succeeds because DecodeValue returns for a null record before FromJson is
  // called, so no reader is built.
  Record from_null;
  EXPECT_TRUE(DecodeRecord("null", from_null));
}

TEST(JsonTest, WrongTypesAndBadDocumentsAreErrors) {
  // The rows fail at different stages. A wrong type names the record and field, a wrong top-level
  // value has no field to name, and "yesterday" is a string as required, so it gets the time
  // parser's message instead. Syntax errors come from ParseJson with offsets counted from 0: in
  // {"zeta": x} the x is the tenth character, at offset 9. 1e400 is refused while parsing, as it
  // exceeds the largest double, about 1.8e308.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"count": "3"})", "json: cannot unmarshal string into field Record.count of type int64"},
      {R"({"count": 1.5})", "json: cannot unmarshal number 1.5 into field Record.count of type int64"},
      {R"({"zeta": 5})", "json: cannot unmarshal number 5 into field Record.zeta of type string"},
      {R"({"tags": "a"})", "json: cannot unmarshal string into field Record.tags of type list"},
      {R"({"when": "yesterday"})", "parsing time \"yesterday\" as RFC 3339: not a valid time"},
      {R"([1])", "json: cannot unmarshal array into value of type Record"},
      {"", "unexpected end of JSON input"},
      {R"({"zeta": )", "unexpected end of JSON input"},
      {R"({"zeta": x})", "invalid character 'x' at offset 9"},
      {R"({} {})", "invalid character '{' at offset 3"},
      {R"({"count": 1e400})", "json: number out of range"},
  };
  for (const auto& c : cases) {
    Record r;
    auto result = DecodeRecord(c.text, r);
    // ASSERT rather than EXPECT, because the next line takes the error, which only a failed result
    // holds.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), c.message) << c.text;
  }
}

// One record with a field under every rule, its keys written once.
struct Entry {
  std::string ID{};
  std::string Note{};
  std::optional<int64_t> Exit{};
  std::vector<Inner> Items{};
  // Optional although required, so that a missing value can be told from false. An unset Open is
  // written as null, which Decode then refuses.
  std::optional<bool> Open{};
  Time When = kZeroTime;
};
// Being constexpr, the list runs its check for repeated keys during compilation. The record type
// is deduced as Entry from the member pointers.
constexpr RecordFields kEntryFields{
    "Entry",
    Field{"id", &Entry::ID},
    Field{"note", &Entry::Note, FieldRule::kOmitEmpty},
    Field{"exit", &Entry::Exit, FieldRule::kIfSet},
    Field{"items", &Entry::Items, FieldRule::kNullIfEmpty},
    Field{"open", &Entry::Open, FieldRule::kRequired},
    Field{"when", &Entry::When, FieldRule::kOmitEmpty},
};

TEST(RecordFieldsTest, WritesListOrderUnderEachRuleAndReadsItBack) {
  // The second row sets Exit to 0 and Open to false to show that these rules look at whether the
  // optional holds a value, not at the value itself; under kOmitEmpty both would vanish.
  struct Case {
    Entry entry;
    const char* want;
  } cases[] = {
      {{}, R"({"id":"","items":null,"open":null})"},
      {{.ID = "a", .Note = "n", .Exit = 0, .Items = {{"x"}}, .Open = false,
        .When = *ParseRFC3339("2026-01-02T03:04:05Z")},
       R"({"id":"a","note":"n","exit":0,"items":[{"name":"x"}],"open":false,)"
       R"("when":"2026-01-02T03:04:05Z"})"},
      {{.ID = "b", .Exit = 3, .Open = true}, R"({"id":"b","exit":3,"items":null,"open":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCompact(kEntryFields.Encode(c.entry)), std::string(c.want) + "\n");
    if (!c.entry.Open) continue;  // written as null, so not read back
    Entry back;
    ASSERT_TRUE(kEntryFields.Decode(kEntryFields.Encode(c.entry), back)) << c.want;
    // Entry defines no equality operator, so the round trip is compared through the encoded form.
    EXPECT_EQ(kEntryFields.Encode(back), kEntryFields.Encode(c.entry)) << c.want;
  }
}

TEST(RecordFieldsTest, ReadsAsObjectReaderDoes) {
  // "ID" and "id" are separate keys to the parser but both match the field; they are applied in
  // document order, so "last" stays. Note starts non-empty to show that null leaves the old value
  // instead of clearing it.
  Entry e{.Note = "kept"};
  ASSERT_TRUE(kEntryFields.Decode(*ParseJson(R"({"ID": "first", "id": "last", "note": null,
      "other": {"x": 1}, "Items": [{"NAME": "y"}], "OPEN": true, "exit": 7})"), e));
  EXPECT_EQ(e.ID, "last");
  EXPECT_EQ(e.Note, "kept");
  EXPECT_EQ(e.Exit, 7);
  ASSERT_EQ(e.Items.size(), 1u);
  EXPECT_EQ(e.Items[0].Name, "y");
  EXPECT_EQ(e.Open, true);
}

TEST(RecordFieldsTest, DecodeErrors) {
  // Each matching key is decoded, so a good "id" does not hide a bad "ID" after it. The required
  // check looks at the values, so two null spellings of open count as missing.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"id": 1, "open": true})", "json: cannot unmarshal number 1 into field Entry.id of type string"},
      {R"({"id": "a", "ID": 2, "open": true})",
       "json: cannot unmarshal number 2 into field Entry.id of type string"},
      {R"({"exit": "3", "open": true})", "json: cannot unmarshal string into field Entry.exit of type int64"},
      {R"({"items": [{"name": 5}], "open": true})",
       "json: cannot unmarshal number 5 into field Inner.name of type string"},
      {R"({"id": "a"})", "no \"open\" value"},
      {R"({"open": null, "Open": null})", "no \"open\" value"},
      {"null", "no \"open\" value"},
      // Type errors of any key come before a missing required one.
      {R"({"when": 5})", "json: cannot unmarshal number 5 into field Entry.when of type time"},
      {R"("text")", "json: cannot unmarshal string into value of type Entry"},
  };
  for (const auto& c : cases) {
    Entry e;
    // Entry has no FromJson, so DecodeRecord cannot take it and the two steps are called
    // separately. This also lets a null document reach Decode, which reports the missing required
    // key.
    auto doc = ParseJson(c.text);
    ASSERT_TRUE(doc) << c.text;
    auto r = kEntryFields.Decode(*doc, e);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonTest, FirstValueOfABody) {
  // An incomplete body matters only when the first value is cut short: {"a":1} succeeds with
  // complete false, while the unfinished string is blamed on the size limit. In "nope" the n could
  // begin null, so the error falls on the o at offset 1.
  struct Case {
    std::string body;
    bool complete;
    std::string error;  // "" for success
  } cases[] = {
      {"", true, "EOF"},
      {"  \n", true, "EOF"},
      {"{\"a\":", true, "unexpected EOF"},
      {"{\"a\":1} trailing garbage", true, ""},
      {"{\"a\":1}", false, ""},
      {"{\"a\":\"xxxx", false, "http: request body too large"},
      {"nope", true, "invalid character 'o' at offset 1"},
      {"[1e400]", true, "json: number out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseFirstValue(c.body, c.complete);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
}

// A hostile file nested tens of thousands of levels deep must be refused,
// not parsed into a value whose encoding or copying overflows the stack.
TEST(JsonTest, NestingIsBounded) {
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string deepest = nested(kMaxJsonDepth, "[", "]");
  auto ok = ParseJson(deepest);
  ASSERT_TRUE(ok) << ok.error().message();
  // What the decoders accept, the encoders write, also inside an answer.
  Json answer = Json::array({Json::object({{"metadata", *ok}})});
  // The 16 extra bytes are [{"metadata": in front (13), }] behind (2) and the newline. The
  // wrapping makes the value 514 levels deep, so encoding must not apply the parser's limit.
  EXPECT_EQ(EncodeCompact(answer).size(), deepest.size() + 16);
  EXPECT_EQ(EncodeIndented(*ok).back(), '\n');
  EXPECT_TRUE(ParseFirstValue(deepest, true));

  const std::string want =
      "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  // The two texts of 70000 levels are also malformed: the innermost object has no value, and the
  // last text never closes. The nesting error must still win, since depth is checked before
  // parsing.
  for (const std::string& text :
       {nested(kMaxJsonDepth + 1, "[", "]"), nested(70000, "{\"a\":", "}"),
        nested(70000, "[", "")}) {
    auto r = ParseJson(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
    auto first = ParseFirstValue(text, true);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), want);
  }
  // Brackets inside strings, escaped quotes included, are not nesting; the
  // limit applies to the first value of a body only.
  EXPECT_TRUE(ParseJson("[\"" + std::string(1000, '[') + "\\\"\"]"));
  EXPECT_TRUE(ParseFirstValue("[1] " + nested(1000, "[", "]"), true));
}

}  // namespace
}  // namespace zavik
