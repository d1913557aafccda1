// zavikctl tools against the real zavik-server: its catalog, and a pull
// whose registry cannot be reached (the daemon's 502, told as text).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "testing/daemon.h"
#include "testing/raw_http.h"

namespace zavik::testing {
namespace {

// Starts zavik-server as a real process on a free port, with its tools manifest and data in a
// temporary directory, then runs zavikctl as a second process that finds the daemon through the
// same config file in ZAVIK_CONFIG. The daemon must be healthy before the first request, hence the
// ASSERT on WaitHealthy. One case follows a failed pull through raw HTTP and through the client's
// stderr and exit code; the other reads the catalog as a table and as JSON. Both expect exit code
// 0 after SIGTERM.
TEST(ZavikctlPullTest, UnreachableRegistryIs502InPlainText) {
  TempDir dir;
  JobTools tools = WriteJobTools(dir);  // fastp pinned to docker://registry.example/...
  const int closed = FreePort();        // nothing listens there
  const std::string registry = "http://127.0.0.1:" + std::to_string(closed);
  const int port = FreePort();
  const std::string cfg = dir.Write(
      "c.json", Daemon::ConfigJson(port, dir.path() + "/data",
                                   ", \"tools_manifest\": \"" + tools.manifest + "\""));
  Daemon daemon;
  // Quay lookups are pointed at the closed loopback port, so checking the pinned tag fails at the
  // connection, before an image could be fetched.
  daemon.Start({BinPath("zavik-server"), "-config", cfg},
               {"PATH=" + tools.bin + ":" + std::getenv("PATH"),
                "ZAVIK_QUAY_HOST=registry.example", "ZAVIK_QUAY_API_URL=" + registry});
  ASSERT_TRUE(daemon.WaitHealthy(port)) << daemon.Log();

  EXPECT_EQ(Request(port, "POST", "/v1/containers/fastp/pull").status, 502);
  // A request at fault stays the client's error.
  EXPECT_EQ(Request(port, "POST", "/v1/containers/nope/pull").status, 400);

  auto pulled = RunProgram({BinPath("zavikctl"), "tools", "pull", "fastp"},
                           {"ZAVIK_CONFIG=" + cfg});
  EXPECT_EQ(pulled.exit_code, 1);
  // Only a prefix is compared: what follows the last colon is the connection error's own wording.
  const std::string want = "error: HTTP 502: cannot verify pinned Quay tag 0.23.4: Get \"" +
                           registry +
                           "/api/v1/repository/fastp/tag/?specificTag=0.23.4&onlyActiveTags=true"
                           "&limit=1\": ";
  EXPECT_TRUE(HasPrefix(pulled.err, want)) << pulled.err;
  EXPECT_EQ(pulled.err.find("\\u"), std::string::npos) << pulled.err;
  EXPECT_EQ(pulled.out, "");

  auto unknown = RunProgram({BinPath("zavikctl"), "tools", "pull", "nope"},
                            {"ZAVIK_CONFIG=" + cfg});
  EXPECT_EQ(unknown.err, "error: HTTP 400: unknown tool \"nope\"\n");
  EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Log();
}

// Nothing pulled: the real daemon's catalog lists fastp as not ready, and
// every name that resolves to it.
TEST(ZavikctlPullTest, ToolsShowsTheDaemonsCatalog) {
  TempDir dir;
  JobTools tools = WriteJobTools(dir);
  const int port = FreePort();
  const std::string cfg = dir.Write(
      "c.json", Daemon::ConfigJson(port, dir.path() + "/data",
                                   ", \"tools_manifest\": \"" + tools.manifest + "\""));
  Daemon daemon;
  daemon.Start({BinPath("zavik-server"), "-config", cfg});
  ASSERT_TRUE(daemon.WaitHealthy(port)) << daemon.Log();

  auto shown = RunProgram({BinPath("zavikctl"), "tools"}, {"ZAVIK_CONFIG=" + cfg});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // For a tool that is not ready, the IMAGE column holds the reason and the command that cures it.
  EXPECT_EQ(shown.out,
            "TOOL             STATUS    IMAGE\n"
            "fastp            NOT READY container is not cached (zavikctl tools pull fastp)\n"
            "\n"
            "TOOL             IMAGE NAME\n"
            "fastp            fastp\n"
            "fastp            docker://registry.example/fastp:0.23.4\n"
            "fastp            registry.example/fastp:0.23.4\n");
  auto json = RunProgram({BinPath("zavikctl"), "tools", "-o", "json"}, {"ZAVIK_CONFIG=" + cfg});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  auto doc = ParseJson(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["manifest"], tools.manifest);
  EXPECT_EQ((*doc)["tools"][0]["runnable"], false);
  // The same three names as in the table's second block.
  EXPECT_EQ((*doc)["images"].size(), 3u);
  EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Log();
}

}  // namespace
}  // namespace zavik::testing
