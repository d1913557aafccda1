/*
 * Checks the listing from the query text to the JSON page. Queries go through QueryParams and
 * ParseListQuery as a request's would, and the pages are compared by task ID or as whole JSON. The
 * paging tests feed each next_page_token back into the query until a page has none, which shows
 * that pages neither overlap nor leave gaps. ListTasks also serves as the reference for pages that
 * PageOf builds from a TaskIndex.
 */
#include <gtest/gtest.h>

#include "tes/tes.h"

namespace zavik::tes {
namespace {

using Tags = std::map<std::string, std::string>;

TEST(MatchesTagsTest, TheTableOfMatches) {
  struct Case {
    Tags filter, tags;
    bool match;
  };
  // The last two rows set the meaning of an empty filter value: it matches any value, but not a
  // missing key.
  const Case cases[] = {
      {{{"foo", "bar"}}, {{"foo", "bar"}}, true},
      {{{"foo", "bar"}}, {{"foo", "bat"}}, false},
      {{{"foo", ""}}, {{"foo", ""}}, true},
      {{{"foo", "bar"}, {"baz", "bat"}}, {{"foo", "bar"}, {"baz", "bat"}}, true},
      {{{"foo", "bar"}}, {{"foo", "bar"}, {"baz", "bat"}}, true},
      {{{"foo", "bar"}, {"baz", "bat"}}, {{"foo", "bar"}}, false},
      {{{"foo", ""}}, {{"foo", "bar"}}, true},
      {{{"foo", ""}}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesTags(c.filter, c.tags), c.match)
        << Json(c.filter).dump() << " against " << Json(c.tags).dump();
  }
}

TEST(ParseListQueryTest, ParametersAndTheirFaults) {
  // Covers both spellings of a space, '+' and "%20", and a second tag_key without a value, which
  // must come out as "".
  auto q = ParseListQuery(QueryParams(
      "name_prefix=md5+run&state=RUNNING&tag_key=foo1&tag_value=bar%201&tag_key=foo2&view=BASIC"));
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->name_prefix, "md5 run");
  EXPECT_EQ(q->state, "RUNNING");
  EXPECT_EQ(q->tags, (Tags{{"foo1", "bar 1"}, {"foo2", ""}}));
  EXPECT_EQ(q->page_size, kDefaultPageSize);
  EXPECT_EQ(q->view, View::kBasic);

  // 2047 is the largest page size accepted; 2048 in the table below is the first one refused.
  ASSERT_TRUE(ParseListQuery(QueryParams("page_size=2047")));
  EXPECT_EQ(ParseListQuery(QueryParams("page_size=2047"))->page_size, 2047);
  const std::pair<const char*, const char*> faults[] = {
      {"page_size=2048", "page_size"}, {"page_size=0", "page_size"},
      {"page_size=ten", "page_size"},  {"page_size=-1", "page_size"},
      {"state=DONE", "state"},         {"view=ALL", "view"},
      {"tag_value=x", "tag_value"},
  };
  for (const auto& [query, want] : faults) {
    auto bad = ParseListQuery(QueryParams(query));
    ASSERT_FALSE(bad) << query;
    // The message must name the parameter at fault, so that a client can tell which one to
    // correct.
    EXPECT_NE(bad.error().message().find(want), std::string::npos) << bad.error().message();
  }
}

// Builds a task record created the given number of seconds after a fixed base time, so that small
// numbers decide the order. Task is set here; a test that wants a record without one resets it.
jobengine::Metadata record(const std::string& id, int created, const std::string& name,
                           const char* status = jobengine::kCompleted, Tags tags = {}) {
  jobengine::Metadata m;
  m.ID = id;
  m.Status = status;
  m.CreatedAt = Time(std::chrono::seconds(1800000000 + created));
  m.Task.emplace();
  m.Task->Name = name;
  m.Task->Tags = std::move(tags);
  return m;
}

// The task IDs of a page in the order the page gives them.
std::vector<std::string> ids(const Json& page) {
  std::vector<std::string> out;
  for (const auto& t : page["tasks"]) out.push_back(t["id"]);
  return out;
}

TEST(ListTasksTest, NewestFirstInPages) {
  std::vector<jobengine::Metadata> records = {
      record("job-task-a", 1, "x"), record("job-task-c", 3, "x"),
      record("job-task-b", 3, "x"),  // as old as c: the larger ID first
      record("job-task-d", 4, "x"), record("job-bwa-e", 5, "x")};
  // The newest record of all, but without a task: it must neither appear nor use up a place on the
  // first page.
  jobengine::Metadata fastp = record("job-fastp-f", 6, "");
  fastp.Task.reset();
  records.push_back(fastp);

  ListQuery q;
  q.page_size = 2;
  std::vector<std::string> seen;
  // Five tasks at two a page take three pages: e and d, c and b, then a. The bound of 5 ends the
  // loop should the tokens never run out.
  for (int page = 0; page < 5; ++page) {
    auto got = ListTasks(records, q, "local");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_LE((*got)["tasks"].size(), 2u);
    for (const auto& id : ids(*got)) seen.push_back(id);
    if (!got->contains("next_page_token")) break;
    q.page_token = (*got)["next_page_token"];
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"job-bwa-e", "job-task-d", "job-task-c",
                                            "job-task-b", "job-task-a"}));

  // Not hex, so the token fails to decode and the call returns an error instead of starting again
  // from the first page.
  q.page_token = "not-a-token";
  EXPECT_FALSE(ListTasks(records, q, "local"));
}

TEST(ListTasksTest, Filters) {
  std::vector<jobengine::Metadata> records = {
      record("job-task-1", 1, "align-1", jobengine::kRunning, {{"run", "7"}}),
      record("job-task-2", 2, "align-2", jobengine::kCompleted, {{"run", "8"}}),
      record("job-task-3", 3, "sort-1", jobengine::kRunning, {{"run", "7"}, {"x", ""}})};
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // The expected IDs are newest first, as no filter changes the order. The tag x has an empty
  // value in its record and is still found by its key.
  const Case cases[] = {
      {"", {"job-task-3", "job-task-2", "job-task-1"}},
      {"name_prefix=align", {"job-task-2", "job-task-1"}},
      {"state=RUNNING", {"job-task-3", "job-task-1"}},
      {"state=RUNNING&name_prefix=align", {"job-task-1"}},
      {"tag_key=run&tag_value=7", {"job-task-3", "job-task-1"}},
      {"tag_key=run", {"job-task-3", "job-task-2", "job-task-1"}},
      {"tag_key=x", {"job-task-3"}},
      {"state=CANCELED", {}},
  };
  for (const auto& c : cases) {
    auto q = ParseListQuery(QueryParams(c.query));
    ASSERT_TRUE(q) << c.query;
    auto got = ListTasks(records, *q, "local");
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(ids(*got), c.ids) << c.query;
  }
  // The view applies to every task of the page.
  auto basic = ListTasks(records, *ParseListQuery(QueryParams("view=BASIC")), "local");
  ASSERT_TRUE(basic);
  EXPECT_EQ((*basic)["tasks"][0]["name"], "sort-1");
  // A default query asks for no view, and its tasks come without their name.
  auto minimal = ListTasks(records, ListQuery{}, "local");
  EXPECT_FALSE((*minimal)["tasks"][0].contains("name"));
}

// The routes page through the node's task index; every page, token and
// filter must come out as ListTasks gives it from the records.
TEST(ListTasksTest, TheIndexGivesTheSamePagesAsTheRecords) {
  std::vector<jobengine::Metadata> records;
  for (int i = 0; i < 12; ++i) {
    // Creation times shared by two or three tasks, IDs not in time order.
    records.push_back(record("job-task-" + std::string(1, char('a' + (i * 5) % 12)), i / 3,
                             i % 2 ? "align-" + std::to_string(i) : "sort",
                             i % 3 ? jobengine::kCompleted : jobengine::kRunning,
                             {{"run", std::to_string(i % 4)}}));
  }
  records.back().Status = jobengine::kFailed;
  records.back().Task->FailedStep = 0;
  jobengine::Metadata fastp = record("job-fastp-z", 2, "");
  fastp.Task.reset();
  records.push_back(fastp);
  jobengine::TaskIndex index;
  // The index gets the records in the order they were made, which is neither sorted by time nor by
  // ID.
  for (const auto& m : records) index.Put(m);

  const char* queries[] = {"",
                           "name_prefix=align",
                           "state=RUNNING",
                           "state=EXECUTOR_ERROR",
                           "tag_key=run&tag_value=1",
                           "tag_key=run&name_prefix=sort",
                           "state=CANCELED",
                           "view=BASIC&tag_key=run&tag_value=2"};
  for (const char* query : queries) {
    // From one task a page, through sizes that do and do not divide 12, up to the largest size
    // allowed.
    for (int size : {1, 2, 5, 12, 2047}) {
      // With the empty query this starts with '&'; QueryParams skips the empty part.
      const std::string text = std::string(query) + "&page_size=" + std::to_string(size);
      auto q = ParseListQuery(QueryParams(text));
      ASSERT_TRUE(q) << text;
      for (int page = 0;; ++page) {
        // At most 12 tasks match, so one a page gives pages 0 to 11. Page 13 would mean that the
        // token does not advance.
        ASSERT_LT(page, 13) << text;
        auto want = ListTasks(records, *q, "local");
        auto sel = SelectionOf(*q);
        ASSERT_TRUE(want && sel) << text;
        // The index selection may hold summaries only, so the callback finds the whole record by
        // its ID, as views beyond the minimal one need it.
        auto got = PageOf(index.Select(sel->after, sel->keep, sel->limit), *q, "local",
                          [&](const jobengine::Metadata& summary) {
                            for (const auto& m : records) {
                              if (m.ID == summary.ID) return std::optional(m);
                            }
                            return std::optional<jobengine::Metadata>();
                          });
        // Compares the whole JSON, the token included, so both ways continue from the same
        // position in the next round.
        ASSERT_EQ(got, *want) << text << " page " << page;
        if (!got.contains("next_page_token")) break;
        q->page_token = got["next_page_token"];
      }
    }
  }
}

// A task whose whole record cannot be read is left out of its page, which
// still ends where it would have.
TEST(ListTasksTest, ATaskWithoutItsRecordIsLeftOutOfItsPage) {
  // Three records for a page of two: the third plays the extra one that SelectionOf's limit asks
  // for and makes PageOf write a token.
  std::vector<jobengine::Metadata> selected = {record("job-task-c", 3, "x"),
                                               record("job-task-b", 2, "x"),
                                               record("job-task-a", 1, "x")};
  auto q = *ParseListQuery(QueryParams("view=BASIC&page_size=2"));
  auto page = PageOf(selected, q, "local", [](const jobengine::Metadata& m) {
    return m.ID == "job-task-b" ? std::nullopt : std::optional(m);
  });
  // The page is one task short and is not filled up with job-task-a.
  EXPECT_EQ(ids(page), std::vector<std::string>{"job-task-c"});
  // The token names job-task-b, the task left out, so the next page goes on with job-task-a and
  // does not try b again.
  q.page_token = page["next_page_token"];
  auto rest = ListTasks(selected, q, "local");
  ASSERT_TRUE(rest);
  EXPECT_EQ(ids(*rest), std::vector<std::string>{"job-task-a"});
}

}  // namespace
}  // namespace zavik::tes
