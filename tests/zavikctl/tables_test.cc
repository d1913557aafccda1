// Reports and tables, byte for byte, and how undecodable answers end.
#include <gtest/gtest.h>

#include "zavikctl/fake_daemon.h"

namespace zavik::testing {
namespace {

// Feeds canned daemon answers to zavikctl commands and compares what they print byte for byte. A
// TableCase pairs a command line with the body served for its GET route and the stdout it must
// give; runCases sets up a fresh FakeDaemon per case, registers the answers, runs the command and
// checks exit code, stdout and an empty stderr. Answers that cannot be decoded, or that carry an
// HTTP error, go through a separate loop, where stdout must be empty and stderr holds the message.
// Column widths are part of the expected text, so a layout change means editing these strings.
struct TableCase {
  std::vector<std::string> args;
  std::string route;  // GET target answered with body
  std::string body;
  std::string out;
  // Stays 0 except where a command reports through its status: "storage verify" on a mismatch
  // still prints its full report to stdout and then exits 1.
  int exit_code = 0;
  // Further GET targets answered 200 with their bodies.
  std::vector<std::pair<std::string, std::string>> more = {};
};

// Uses EXPECT rather than ASSERT, so one failing case does not hide the ones after it. The daemon
// is created inside the loop, which keeps a route answered for one case from leaking into the
// next.
void runCases(const std::vector<TableCase>& cases) {
  for (const auto& c : cases) {
    FakeDaemon daemon;
    daemon.Answer("GET", c.route, {200, c.body});
    // Needed by commands that read two resources: "storage list" asks for the mounts and also for
    // the current selection.
    for (const auto& [route, body] : c.more) daemon.Answer("GET", route, {200, body});
    auto r = daemon.Run(c.args);
    // Printed with a failure, since the cases of one table share the same EXPECT lines and could
    // not be told apart otherwise.
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << name << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    // Holds for cases with exit code 1 too: a negative verdict belongs to the report and is not an
    // error message.
    EXPECT_EQ(r.err, "") << name;
  }
}

// Sizes are chosen to show the rounding of this report. 1099511627776 bytes divided by 2^30 is
// 1024.0 GiB, 1610612736 is 1.5 GiB and the first GPU's 25769803776 is 24.0 GiB. The second GPU
// has no memory_bytes, so its line ends without a VRAM part.
const char kHardware[] =
    R"({"os":"linux","architecture":"amd64","kernel":"6.1.0","hostname":"node1",)"
    R"("cpu_model":"AMD EPYC","physical_cores":16,"logical_cpus":32,"memory_bytes":536870912,)"
    R"("storage_total_bytes":1099511627776,"storage_free_bytes":1610612736,"gpus":[)"
    R"({"vendor":"NVIDIA","model":"RTX 4090","memory_bytes":25769803776},)"
    R"({"vendor":"Intel","model":"UHD 770"}]})";

// Shared by the cases with and without GPUs, which differ only in the lines after it. This report
// goes no higher than GiB, where the storage report turns the same total into 1.0 TiB, and it
// prints 512 MiB of memory as plain bytes. "Physical cores:" fills the 15-character label column,
// so its value follows without a space.
const char kHardwareHead[] =
    "OS:            linux/amd64\n"
    "Kernel:        6.1.0\n"
    "Hostname:      node1\n"
    "CPU:           AMD EPYC\n"
    "Physical cores:16\n"
    "Logical CPUs:  32\n"
    "Memory:        536870912 bytes\n"
    "Storage total: 1024.0 GiB\n"
    "Storage free:  1.5 GiB\n";

TEST(ZavikctlTablesTest, NodeReports) {
  // In the software table, enabled=false wins over available=true: samtools is DISABLED although
  // it has a path. Padding counts characters, not bytes: "Bürrows–Wheeler" is 15 characters but 18
  // bytes in UTF-8 and still gets 14 spaces to fill 29 columns. In the catalog, a container
  // without a package shows its provider alone, and the number in the title is the length of the
  // tools array. A null GPU list reads as none detected.
  runCases({
      {{"hardware"},
       "/v1/hardware",
       kHardware,
       std::string(kHardwareHead) + "GPU 1:         NVIDIA \u2014 RTX 4090 | VRAM 24.0 GiB\n"
                                    "GPU 2:         Intel \u2014 UHD 770\n"},
      {{"hardware", "local"},  // only "--local" exactly selects local detection
       "/v1/hardware",
       R"({"os":"linux","architecture":"amd64","kernel":"6.1.0","hostname":"node1",)"
       R"("cpu_model":"AMD EPYC","physical_cores":16,"logical_cpus":32,"memory_bytes":536870912,)"
       R"("storage_total_bytes":1099511627776,"storage_free_bytes":1610612736,"gpus":null})",
       std::string(kHardwareHead) + "GPU:           none detected\n"},
      {{"software"},
       "/v1/tools",
       R"([{"tool":{"id":"fastp","name":"fastp","enabled":true},"available":true,)"
       R"("path":"/usr/bin/fastp","source":"host"},)"
       R"({"tool":{"id":"bwa","name":"Bürrows–Wheeler","enabled":true},"available":false},)"
       R"({"tool":{"id":"samtools","name":"SAMtools","enabled":false},"available":true,)"
       R"("path":"/usr/bin/samtools"}])",
       "ID               NAME                         STATUS     PATH\n"
       "fastp            fastp                        READY      /usr/bin/fastp\n"
       "bwa              Bürrows–Wheeler              MISSING    \n"
       "samtools         SAMtools                     DISABLED   /usr/bin/samtools\n"},
      {{"catalog"},
       "/v1/catalog",
       R"({"version":1,"tools":[{"id":"fastp","name":"fastp","category":"QC",)"
       R"("container":{"provider":"biocontainers","package":"fastp"}},)"
       R"({"id":"x","name":"X","category":"Align","container":{"provider":"local"}}]})",
       "zAvik Tool Catalog \u2014 2 tools\n"
       "\n"
       "ID               NAME                         CATEGORY               CONTAINER   \n"
       "fastp            fastp                        QC                     biocontainers/fastp\n"
       "x                X                            Align                  local       \n"},
  });
}

TEST(ZavikctlTablesTest, ToolsCatalogAndImageNames) {
  const std::string catalog =
      R"({"manifest":"/etc/zavik-server/tools.json","tools":[)"
      R"({"id":"bwa","name":"BWA","image":"docker://quay.io/biocontainers/bwa:0.7.17--h5bf99c6_8",)"
      R"("runnable":true,"sha256":"ab","names":["bwa"]},)"
      R"({"id":"fastp","name":"fastp","image":"docker://quay.io/biocontainers/fastp:0.23.4",)"
      R"("runnable":false,"reason":"cached image checksum mismatch","names":["fastp"]}],)"
      R"("images":[{"name":"bwa","tool":"bwa","runnable":true},)"
      R"({"name":"docker://quay.io/biocontainers/bwa:0.7.17--h5bf99c6_8","tool":"bwa","runnable":true},)"
      R"({"name":"bwa@sha256:ab\u001b[2J","tool":"bwa","runnable":true},)"
      R"({"name":"fastp","tool":"fastp","runnable":false}]})";
  // A runnable tool shows its image, the other one its reason and a pull hint. The decoded escape
  // character comes out as the four visible characters \x1b, so the terminal does not act on it.
  const std::string tables =
      "TOOL             STATUS    IMAGE\n"
      "bwa              READY     docker://quay.io/biocontainers/bwa:0.7.17--h5bf99c6_8\n"
      "fastp            NOT READY cached image checksum mismatch (zavikctl tools pull fastp)\n"
      "\n"
      "TOOL             IMAGE NAME\n"
      "bwa              bwa\n"
      "bwa              docker://quay.io/biocontainers/bwa:0.7.17--h5bf99c6_8\n"
      "bwa              bwa@sha256:ab\\x1b[2J\n"
      "fastp            fastp\n";
  // A bare "tools" must equal "tools list". With no tools the headers are dropped as well, and the
  // single line names the manifest taken from the answer, so the user knows which file to look at.
  runCases({
      {{"tools"}, "/v1/tools/images", catalog, tables},
      {{"tools", "list"}, "/v1/tools/images", catalog, tables},
      {{"tools"},
       "/v1/tools/images",
       R"({"manifest":"/etc/zavik-server/tools.json","tools":[],"images":[]})",
       "no tool is enabled in /etc/zavik-server/tools.json\n"},
  });
}

TEST(ZavikctlTablesTest, StorageReportAndVerifyExitStatus) {
  // 1099511627776 bytes is exactly 2^40, hence 1.0 TiB, while 536870912000 is 500 times 2^30 and
  // stays in GiB.
  const std::string ready =
      R"({"path":"/data","device":"/dev/sdb1","fs_uuid":"1234-ABCD","fs_type":"ext4",)"
      R"("ready":true,"verified":true,"total_bytes":1099511627776,"free_bytes":536870912000})";
  const std::string ready_report =
      "Selected path: /data\n"
      "Device:        /dev/sdb1\n"
      "Filesystem:    ext4\n"
      "UUID:          1234-ABCD\n"
      "Ready:         true\n"
      "Verified:      true\n"
      "Total:         1.0 TiB\n"
      "Free:          500.0 GiB\n";
  // The device is two spaces and fs_type is absent; both must print as "-", so a blank value
  // counts as missing. "verified" is true while "ready" is false, which separates the two flags
  // for the exit status below.
  const std::string mismatch =
      R"({"path":"/data","device":"  ","fs_uuid":"1234-ABCD","ready":false,"verified":true,)"
      R"("reason":"filesystem mismatch: expected UUID 1234-ABCD on /data, found UUID  on /dev/sda1",)"
      R"("total_bytes":0,"free_bytes":0})";
  const std::string mismatch_report =
      "Selected path: /data\n"
      "Device:        -\n"
      "Filesystem:    -\n"
      "UUID:          1234-ABCD\n"
      "Ready:         false\n"
      "Verified:      true\n"
      "Total:         0 bytes\n"
      "Free:          0 bytes\n"
      "Note:          filesystem mismatch: expected UUID 1234-ABCD on /data, found UUID  on "
      "/dev/sda1\n";
  // Has a reason and sizes like the other answers, yet the report leaves them out: with path "/"
  // and no fs_uuid, the daemon's advice to set "/" again gives way to a hint to choose a storage.
  const std::string legacy =
      R"({"path":"/","device":"/dev/sda1","fs_type":"ext4","ready":true,"verified":false,)"
      R"("reason":"legacy selection has no filesystem identity; run 'zavikctl storage set /' once to refresh it",)"
      R"("total_bytes":1048576,"free_bytes":1048575})";
  // "/" without identity is the default of a node where nothing was chosen.
  const std::string legacy_report =
      "Selected path: none selected (until one is, the node would use /)\n"
      "Ready:         true\n"
      "Verified:      false\n"
      "Note:          choose the storage: zavikctl storage list, then zavikctl storage set "
      "PATH\n";
  // The exit status of "verify" follows "ready", not "verified": the mismatch (ready=false,
  // verified=true) exits 1, the legacy answer (ready=true, verified=false) exits 0. "show" exits 0
  // for the same mismatch, and a surplus argument after it changes nothing.
  runCases({
      {{"storage"}, "/v1/storage", ready, ready_report},
      {{"storage", "show", "ignored"}, "/v1/storage", ready, ready_report},
      {{"storage", "verify"}, "/v1/storage", ready, ready_report},
      {{"storage", "show"}, "/v1/storage", mismatch, mismatch_report, 0},
      {{"storage", "verify"}, "/v1/storage", mismatch, mismatch_report, 1},
      {{"storage", "verify"}, "/v1/storage", legacy, legacy_report, 0},
  });
}

TEST(ZavikctlTablesTest, StorageTables) {
  // Free space is one byte short of 1 MiB, so it prints as 1048575 bytes and not as a rounded 1.0
  // MiB. The fs_uuid marks this as a real choice, which lets the list put a star on /data.
  const std::string selected =
      R"({"path":"/data","device":"/dev/sdb1","fs_uuid":"1234-ABCD","fs_type":"xfs",)"
      R"("ready":true,"verified":true,"total_bytes":1099511627776,"free_bytes":1048575})";
  // Path "/" without an fs_uuid, the state before a choice. It overrides the "selected":true that
  // the mount list carries for "/", so no star appears and a closing hint is printed.
  const std::string nothing =
      R"({"path":"/","device":"/dev/sda1","fs_type":"ext4","ready":true,"verified":false,)"
      R"("reason":"legacy selection has no filesystem identity; run 'zavikctl storage set /' once to refresh it",)"
      R"("total_bytes":107374182400,"free_bytes":53687091200})";
  // Long cells are cut so that the ellipsis still fits the column: the joined mount points keep 19
  // characters plus the ellipsis, the UUID 17 plus one. A missing device FS shows "-", but a
  // missing model stays empty. The roles table prints a fixed set of six rows in a fixed order:
  // roles absent from the answer appear as false, 0 bytes and "-", while the unlisted "scratch"
  // gets no row.
  runCases({
      {{"storage", "list"},
       "/v1/storage/mounts",
       R"([{"device":"/dev/sda1","mount_point":"/","fs_type":"ext4","total_bytes":107374182400,)"
       R"("free_bytes":53687091200,"selected":false},{"device":"/dev/sdb1","mount_point":"/data",)"
       R"("fs_type":"xfs","total_bytes":1099511627776,"free_bytes":1048575,"selected":true}])",
       "    MOUNT                    FS         TOTAL        FREE         DEVICE\n"
       "    /                        ext4       100.0 GiB    50.0 GiB     /dev/sda1\n"
       "*   /data                    xfs        1.0 TiB      1048575 bytes /dev/sdb1\n",
       0,
       {{"/v1/storage", selected}}},
      // Before a choice the daemon marks "/", its default; nothing is marked.
      {{"storage", "list"},
       "/v1/storage/mounts",
       R"([{"device":"/dev/sda1","mount_point":"/","fs_type":"ext4","total_bytes":107374182400,)"
       R"("free_bytes":53687091200,"selected":true},{"device":"/dev/loop4","mount_point":"/mnt/vol",)"
       R"("fs_type":"ext4","total_bytes":1073741824,"free_bytes":1073741824,"selected":false}])",
       "    MOUNT                    FS         TOTAL        FREE         DEVICE\n"
       "    /                        ext4       100.0 GiB    50.0 GiB     /dev/sda1\n"
       "    /mnt/vol                 ext4       1.0 GiB      1.0 GiB      /dev/loop4\n"
       "none selected: zavikctl storage set PATH chooses one of these\n",
       0,
       {{"/v1/storage", nothing}}},
      {{"storage", "devices"},
       "/v1/storage/devices",
       R"([{"name":"sda","path":"/dev/sda","size_bytes":500107862016,"type":"disk",)"
       R"("model":"Samsung SSD"},{"name":"sdb1","path":"/dev/sdb1","size_bytes":1099511627776,)"
       R"("fs_type":"ext4","type":"part","mount_points":["/data","/srv/data/long","/mnt/x"],)"
       R"("uuid":"0f0e0d0c-0b0a-0908-0706-050403020100"}])",
       "PATH         TYPE    SIZE        FS        MOUNT                UUID               MODEL\n"
       "/dev/sda     disk    465.8 GiB   -         -                    -                  "
       "Samsung SSD\n"
       "/dev/sdb1    part    1.0 TiB     ext4      /data,/srv/data/lon\u2026 "
       "0f0e0d0c-0b0a-090\u2026 \n"},
      {{"storage", "roles"},
       "/v1/storage/roles",
       R"({"cache":{"path":"/","ready":true,"free_bytes":1048576,"device":" "},)"
       R"("jobs":{"path":"/data/zavik/jobs-with-a-rather-long-path","ready":true,"verified":true,)"
       R"("free_bytes":2199023255552,"device":"/dev/sdb1"},"scratch":{"path":"/x","ready":true}})",
       "ROLE         PATH                               READY   FREE         DEVICE\n"
       "containers                                      false   0 bytes      -\n"
       "cache        /                                  true    1.0 MiB      -\n"
       "databases                                       false   0 bytes      -\n"
       "jobs         /data/zavik/jobs-with-a-rather-lo\u2026 true    2.0 TiB      /dev/sdb1\n"
       "workspace                                       false   0 bytes      -\n"
       "models                                          false   0 bytes      -\n"},
  });
}

TEST(ZavikctlTablesTest, JobWorkspaceAndRemoteTables) {
  // The second entry has the zero time 0001-01-01 as created_at, which stands for "not set", so
  // the table must fall back to modified_at. The first entry has both times and must show
  // created_at. Its path and metadata do not reach the table.
  const std::string jobs =
      R"([{"id":"job-fastp-20260102T030405.123456789Z-0123456789abc","status":"running",)"
      R"("tool":"fastp","threads":8,"created_at":"2026-01-02T03:04:05.123456789Z",)"
      R"("modified_at":"2026-01-03T00:00:00Z","workspace_id":"local",)"
      R"("project_id":"a-very-long-project","path":"/x","metadata":{"any":[1]}},)"
      R"({"id":"legacy-dir","modified_at":"2025-12-31T23:59:59Z",)"
      R"("created_at":"0001-01-01T00:00:00Z"}])";
  // Fractions of a second are dropped, not rounded. The ID is cut to 43 characters plus the
  // ellipsis and the project to 11 plus one. An entry without a status is shown as legacy, with
  // "-" for its tool and 0 threads.
  const std::string jobs_table =
      "JOB ID                                       STATUS      TOOL      THREADS WORKSPACE    "
      "PROJECT      CREATED (UTC)\n"
      "job-fastp-20260102T030405.123456789Z-012345\u2026 running     fastp     8       local       "
      " "
      "a-very-long\u2026 2026-01-02T03:04:05Z\n"
      "legacy-dir                                   legacy      -         0       -            -  "
      "          2025-12-31T23:59:59Z\n";
  // Missing values are not treated alike across these tables. A workspace job without tool or
  // status leaves the cells blank, where the jobs table prints "legacy" and "-". A remote job
  // without updated_at shows the zero time 0001-01-01T00:00:00Z, having no second time to fall
  // back on, and its status of one space becomes "-". The routes for projects and jobs are built
  // from the command's arguments.
  runCases({
      {{"jobs"}, "/v1/jobs", jobs, jobs_table},
      {{"jobs", "list"}, "/v1/jobs", jobs, jobs_table},
      {{"workspace"},
       "/v1/workspaces",
       R"([{"id":"local","path":"/data/zavik/workspaces/local-with-a-long-name-x",)"
       R"("modified_at":"2026-01-02T03:04:05Z"}])",
       "WORKSPACE                PATH                                     MODIFIED (UTC)\n"
       "local                    /data/zavik/workspaces/local-with-a-lon\u2026 "
       "2026-01-02T03:04:05Z\n"},
      {{"workspace", "projects", "local"},
       "/v1/workspaces/local/projects",
       R"([{"id":"default","workspace_id":"local","path":"/w/local/projects/default",)"
       R"("modified_at":"2026-01-02T03:04:05.5Z"}])",
       "PROJECT                  PATH                                     MODIFIED (UTC)\n"
       "default                  /w/local/projects/default                "
       "2026-01-02T03:04:05Z\n"},
      {{"workspace", "jobs", "local", "default"},
       "/v1/workspaces/local/projects/default/jobs",
       R"([{"id":"job-fastp-1","tool":"fastp","status":"completed",)"
       R"("updated_at":"2026-01-02T03:04:05Z"},{"id":"job-2","updated_at":"2026-01-01T00:00:00Z"}])",
       "JOB ID                                       TOOL       STATUS      UPDATED (UTC)\n"
       "job-fastp-1                                  fastp      completed   "
       "2026-01-02T03:04:05Z\n"
       "job-2                                                               "
       "2026-01-01T00:00:00Z\n"},
      {{"remote", "jobs"},
       "/v1/remote/jobs",
       R"([{"remote_job_id":"rjob_0123456789abcdef0123456789",)"
       R"("local_job_id":"job-fastp-20260102T030405.123456789Z","accepted":true,)"
       R"("terminal_reported":false,"last_local_status":"running",)"
       R"("updated_at":"2026-01-02T03:04:05Z","remote_job":{"id":"x"}},)"
       R"({"remote_job_id":"rjob_2","local_job_id":"job-2","accepted":false,)"
       R"("terminal_reported":true,"last_local_status":" "}])",
       "REMOTE JOB                   LOCAL JOB                                    STATUS      "
       "ACCEPTED  REPORTED  UPDATED (UTC)\n"
       "rjob_0123456789abcdef012345\u2026 job-fastp-20260102T030405.123456789Z         running     "
       "true      false     2026-01-02T03:04:05Z\n"
       "rjob_2                       job-2                                        -           "
       "false     true      0001-01-01T00:00:00Z\n"},
  });
}

TEST(ZavikctlTablesTest, UndecodableAnswersEndWithTheirMessage) {
  // Differs from TableCase in that the answer includes its HTTP status, so a case can be a 200
  // with the wrong JSON shape or a 500 or 503 with an error body.
  struct Case {
    std::vector<std::string> args;
    std::string route;
    CannedAnswer answer;
    // Message without the "error: " prefix and the final newline, which the loop adds. Wording
    // depends on the command: hardware and software put "zAvik Server is not responding" before an
    // HTTP 500, tools and remote jobs pass the HTTP error on as it is, and catalog gives no
    // decoding detail. The value 1e400 is valid JSON but beyond the range of a double, so it must
    // be refused as out of range.
    std::string err;
  } cases[] = {
      {{"hardware"},
       "/v1/hardware",
       {200, "[]"},
       "invalid hardware response: json: cannot unmarshal array into value of type Info"},
      {{"hardware"},
       "/v1/hardware",
       {200, "{\"memory_bytes\":1e400}"},
       "invalid hardware response: json: number out of range"},
      {{"hardware"},
       "/v1/hardware",
       {500, "{\"error\":\"x\"}"},
       "zAvik Server is not responding: HTTP 500: x"},
      {{"software"},
       "/v1/tools",
       {500, "{\"error\":\"open /etc/tools.json: no such file or directory\"}"},
       "zAvik Server is not responding: HTTP 500: open /etc/tools.json: no such file or "
       "directory"},
      {{"software"},
       "/v1/tools",
       {200, "{}"},
       "json: cannot unmarshal object into value of type list"},
      {{"catalog"}, "/v1/catalog", {200, "[1]"}, "invalid catalog response"},
      {{"storage"},
       "/v1/storage",
       {200, "[]"},
       "invalid storage response: json: cannot unmarshal array into value of type Status"},
      {{"storage", "list"},
       "/v1/storage/mounts",
       {200, "{}"},
       "invalid mount list: json: cannot unmarshal object into value of type list"},
      {{"storage", "devices"},
       "/v1/storage/devices",
       {200, "x"},
       "invalid device list: invalid character 'x' at offset 0"},
      {{"storage", "roles"},
       "/v1/storage/roles",
       {200, "[]"},
       "invalid role response: json: cannot unmarshal array into value of type object"},
      {{"jobs"},
       "/v1/jobs",
       {200, "{}"},
       "invalid jobs response: json: cannot unmarshal object into value of type list"},
      {{"workspace", "list"},
       "/v1/workspaces",
       {200, ""},
       "invalid workspace response: unexpected end of JSON input"},
      {{"workspace", "projects", "w"},
       "/v1/workspaces/w/projects",
       {200, "{}"},
       "json: cannot unmarshal object into value of type list"},
      {{"workspace", "jobs", "w", "p"},
       "/v1/workspaces/w/projects/p/jobs",
       {200, "[{\"id\":1}]"},
       "json: cannot unmarshal number 1 into field JobRef.id of type string"},
      {{"tools"},
       "/v1/tools/images",
       {200, R"({"tools":"many"})"},
       "invalid tools response: json: cannot unmarshal string into field CatalogAnswer.tools of "
       "type list"},
      {{"tools"},
       "/v1/tools/images",
       {500, "{\"error\":\"open /etc/tools.json: no such file or directory\"}"},
       "HTTP 500: open /etc/tools.json: no such file or directory"},
      {{"remote", "jobs"},
       "/v1/remote/jobs",
       {200, "{}"},
       "invalid remote jobs response: json: cannot unmarshal object into value of type list"},
      {{"remote", "jobs"},
       "/v1/remote/jobs",
       {503, "{\"error\":\"remote job state is unavailable\"}\n"},
       "HTTP 503: remote job state is unavailable"},
  };
  // Stdout has to stay empty: a script reading the table must not get a header or half the rows
  // from an answer that failed to decode.
  for (const auto& c : cases) {
    FakeDaemon daemon;
    daemon.Answer("GET", c.route, c.answer);
    auto r = daemon.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
}

// Whatever a job directory or another daemon puts into an answer reaches
// the terminal escaped: no colours, no cursor moves, no forged rows.
TEST(ZavikctlTablesTest, ControlCharactersInAnswersAreEscaped) {
  // The escapes in this raw string are JSON's, so the client decodes them into real control
  // characters before printing. They cover ESC, newline, carriage return, BEL and U+009B, which
  // terminals may take as a one-character form of ESC [.
  const std::string jobs =
      R"([{"id":"job-\u001b[2J\u001b[31mred","status":"done\nforged row",)"
      R"("tool":"fa\u009bstp","threads":1,"modified_at":"2026-01-03T00:00:00Z",)"
      R"("created_at":"2026-01-02T03:04:05Z","workspace_id":"w\rx","project_id":"p\u0007"}])";
  // Escaping comes before padding: "p" with BEL becomes the five characters p\x07 and gets eight
  // spaces to fill its 13. The status grows to 16 characters, wider than its column, and pushes
  // the rest to the right instead of being cut. The newline inside it stays visible as \n, so the
  // job remains a single row.
  runCases({
      {{"jobs", "list"}, "/v1/jobs", jobs,
       "JOB ID                                       STATUS      TOOL      THREADS WORKSPACE    "
       "PROJECT      CREATED (UTC)\n"
       "job-\\x1b[2J\\x1b[31mred                       done\\nforged row fa\\u009bstp 1       "
       "w\\rx         p\\x07        2026-01-02T03:04:05Z\n"},
      {{"storage", "roles"}, "/v1/storage/roles",
       R"({"jobs":{"path":"/j\u001b]0;title\u0007","ready":true,"device":"/dev/x\u001b[K"}})",
       "ROLE         PATH                               READY   FREE         DEVICE\n"
       "containers                                      false   0 bytes      -\n"
       "cache                                           false   0 bytes      -\n"
       "databases                                       false   0 bytes      -\n"
       "jobs         /j\\x1b]0;title\\x07                 true    0 bytes      /dev/x\\x1b[K\n"
       "workspace                                       false   0 bytes      -\n"
       "models                                          false   0 bytes      -\n"},
  });
}

}  // namespace
}  // namespace zavik::testing
