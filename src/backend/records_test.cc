/*
 * Checks the exact JSON text that the backend records encode to, how a record is read back, and
 * how text is escaped for paths and queries. The encoding test builds records, passes them through
 * ToJson and EncodeCompact, and compares the result with literal strings, so a change in key
 * order, omission or number format fails it. The decoding test goes the other way with
 * DecodeRecord and compares fields and instants. The tests share just the time helper and need no
 * server.
 */
#include "backend/records.h"

#include <gtest/gtest.h>

#include "backend/client.h"
#include "net/http_client.h"

namespace zavik::backend {
namespace {

// The parse result is dereferenced without a check, so text has to be a valid RFC 3339 timestamp.
Time at(const char* text) { return *ParseRFC3339(text); }

TEST(RecordsTest, KeysOrderAndOmissionRules) {
  // The cases pair sparse records with filled ones to show which keys disappear when unset. An
  // empty RemoteJob drops input_url, input_name, inputs and outputs, yet keeps id, resources and
  // created_at. Times come out in UTC: midnight at +01:00 on 2030-01-01 becomes 23:00 on
  // 2029-12-31. Keys inside Result come out sorted, alpha before zeta, although they were given
  // the other way round.
  struct Case {
    Json encoded;
    const char* want;
  } cases[] = {
      {ToJson(RemoteJob{}),
       R"({"id":"","server_id":"","tool":"","workspace_id":"","project_id":"",)"
       R"("resources":{"threads":0,"memory_bytes":0,"storage_bytes":0,"gpu":false},)"
       R"("status":"","created_at":"0001-01-01T00:00:00Z"})"},
      {ToJson(RemoteJob{.ID = "rjob_1",
                        .ServerID = "srv_1",
                        .Tool = "fastp",
                        .InputURL = "http://x/in",
                        .InputName = "in.fq",
                        .Inputs = {{.Name = "a.fq", .DownloadURL = "http://x/a"}},
                        .Outputs = {{.Name = "fastp.json", .UploadURL = "http://x/o",
                                     .ExpiresAt = at("2030-01-01T00:00:00+01:00")}},
                        .WorkspaceID = "w",
                        .ProjectID = "p",
                        .Resources = {.Threads = 2, .MemoryBytes = 3, .StorageBytes = 4, .GPU = true},
                        .Status = "queued",
                        .CreatedAt = at("2030-01-01T00:00:00.5Z")}),
       R"({"id":"rjob_1","server_id":"srv_1","tool":"fastp","input_url":"http://x/in",)"
       R"("input_name":"in.fq","inputs":[{"name":"a.fq","download_url":"http://x/a","sha256":"",)"
       R"("size_bytes":0,"expires_at":"0001-01-01T00:00:00Z"}],"outputs":[{"name":"fastp.json",)"
       R"("upload_url":"http://x/o","expires_at":"2029-12-31T23:00:00Z"}],"workspace_id":"w",)"
       R"("project_id":"p","resources":{"threads":2,"memory_bytes":3,"storage_bytes":4,"gpu":true},)"
       R"("status":"queued","created_at":"2030-01-01T00:00:00.5Z"})"},
      {ToJson(RemoteJobUpdate{.ServerID = "srv_1", .Status = "accepted"}),
       R"({"server_id":"srv_1","status":"accepted","time":"0001-01-01T00:00:00Z"})"},
      {ToJson(RemoteJobUpdate{.ServerID = "s",
                              .LocalJobID = "job-1",
                              .Status = "completed",
                              .Error = "e",
                              .Result = {{"zeta", 1}, {"alpha", "x"}},
                              .Uploaded = {{.Name = "n", .SHA256 = "ab", .SizeBytes = 5}},
                              .Time = at("2030-01-01T00:00:00Z")}),
       R"({"server_id":"s","local_job_id":"job-1","status":"completed","error":"e",)"
       R"("result":{"alpha":"x","zeta":1},"uploaded":[{"name":"n","sha256":"ab","size_bytes":5}],)"
       R"("time":"2030-01-01T00:00:00Z"})"},
      {ToJson(RegisterStartResponse{.PairingCode = "ABC"}),
       R"({"pairing_code":"ABC","verification_uri":"","expires_in_seconds":0,"poll_interval_seconds":0})"},
      {ToJson(RegisterStatusResponse{.Status = "pending"}), R"({"status":"pending"})"},
      {ToJson(RegisterStatusResponse{.Status = "authorized",
                                     .AllowedDomains = {"lab.example"},
                                     .ResourcePolicy = resources::Policy{}}),
       R"({"status":"authorized","allowed_domains":["lab.example"],"resource_policy":)"
       R"({"configured":false,"cpu_threads":0,"memory_bytes":0,"storage_bytes":0,)"
       R"("max_concurrent_jobs":0,"gpu_enabled":false}})"},
      {ToJson(HeartbeatResponse{}), R"({"ok":false})"},
  };
  for (const auto& c : cases) {
    // EncodeCompact ends its text with a newline, which the expected strings leave out for
    // readability.
    EXPECT_EQ(EncodeCompact(c.encoded), std::string(c.want) + "\n");
  }

  // Lists a node has not detected are written as null, never left out.
  Json start = ToJson(RegisterStartRequest{.DeviceID = "d", .AgentVersion = "0.5.1"});
  EXPECT_TRUE(start["tools"].is_null());
  EXPECT_TRUE(start["container_runtimes"].is_null());
  Json beat = ToJson(HeartbeatRequest{.ServerID = "s", .Status = "online"});
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so the comparison below checks their order as well as
  // their presence.
  for (const auto& [k, v] : beat.items()) keys.push_back(k);
  // device_id, agent_version and hardware were not set above and still have to appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"server_id", "device_id", "agent_version", "status",
                                            "hardware", "resource_policy", "tools",
                                            "container_runtimes", "time"}));
  // An unset time is written as the first instant of year 1, not as null or an empty string.
  EXPECT_EQ(beat["time"], "0001-01-01T00:00:00Z");
}

TEST(RecordsTest, ReadsAnyOffsetAndCaseOfKeys) {
  RemoteJob job;
  // The input mixes "ID" and "Inputs" with lower-case keys and adds an unknown key, which must not
  // make decoding fail.
  ASSERT_TRUE(DecodeRecord(
      R"({"ID":"rjob_1","Inputs":[{"name":"a","expires_at":"2030-01-01T02:00:00+02:00"}],"extra":1})",
      job));
  EXPECT_EQ(job.ID, "rjob_1");
  // This has to stop the test on failure, because the next line indexes the first element.
  ASSERT_EQ(job.Inputs.size(), 1u);
  // 02:00 at +02:00 and 00:00 UTC are the same instant, so the offset must be applied when
  // reading.
  EXPECT_EQ(job.Inputs[0].ExpiresAt, at("2030-01-01T00:00:00Z"));
}

TEST(EscapingTest, PathSegmentsAndQueryValues) {
  // A slash or question mark left as it is would end the segment or start the query. A space
  // becomes %20 here, and the plus sign stays literal.
  EXPECT_EQ(PathEscape("srv/1 a;b,c?d$&+:=@-_.~"), "srv%2F1%20a%3Bb%2Cc%3Fd$&+:=@-_.~");
  // In a query a space becomes a plus sign, so a real plus must be written as %2B. The accented
  // letter is escaped as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(net::QueryEscape("a b+c/é~"), "a+b%2Bc%2F%C3%A9~");
}

}  // namespace
}  // namespace zavik::backend
