/*
 * Runs the manifest code against real files: a test writes JSON text to one path in a temporary
 * directory, calls Load or NeedsNetwork on it, and compares the decoded fields, the text encoded
 * again or the error. Validate is not called directly; its refusals are reached through Load,
 * which runs it after decoding. Error messages are compared whole, so rewording one in the file
 * reader, the JSON decoder or Validate fails a test here. The tables of cases rewrite the same
 * file for each entry, so one entry must not depend on what another left behind.
 */
#include "tools/manifest.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::tools {
namespace {

// Holds one directory and one manifest path per test. The path names no file until Write is
// called, and a second Write replaces the whole content, which the loops over cases rely on.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/tools.json";
  }
  void Write(const std::string& text) { testing::WriteFile(path_, text); }
  testing::TempDir tmp_{"manifest-test"};
  std::string dir_;
  std::string path_;
};

// The first tool gives every key except aliases and resources; the second leaves out the optional
// ones. Together they show which keys are written even when empty or false and which are dropped.
constexpr char kFull[] = R"({
  "version": 2,
  "tools": [
    {"id": "fastp", "name": "fastp", "executables": ["fastp"], "probe": ["fastp", "--version"],
     "category": "qc", "enabled": true, "open_source": true, "homepage": "https://example.org",
     "container": {"provider": "biocontainers", "package": "fastp",
                   "image": "docker://quay.io/biocontainers/fastp:0.23.4--h5f740d0_0",
                   "version": "0.23.4"},
     "accelerators": {"cpu": true, "cuda": true, "rocm": true}, "network": true},
    {"id": "bare", "name": "Bare", "category": "", "enabled": false, "open_source": false,
     "container": {"provider": "none"}, "accelerators": {"cpu": false}}
  ]
})";

TEST_F(ManifestTest, LoadsInOrderAndWritesKeysInFieldOrderOmittingEmpty) {
  Write(kFull);
  auto m = Load(path_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, 2);
  // Asserted rather than expected, because the lines below index both tools.
  ASSERT_EQ(m->Tools.size(), 2u);
  EXPECT_EQ(m->Tools[0].ID, "fastp");
  EXPECT_EQ(m->Tools[0].Probe, (std::vector<std::string>{"fastp", "--version"}));
  EXPECT_EQ(m->Tools[0].Container.Version, "0.23.4");
  EXPECT_TRUE(m->Tools[0].Accelerators.ROCm);
  EXPECT_TRUE(m->Tools[0].Network);
  EXPECT_EQ(m->Tools[1].ID, "bare");
  EXPECT_FALSE(m->Tools[1].Network);  // absent: no network, and not written

  // Comparing the whole text pins key order and omission together. For "bare" the empty category
  // and the false flags are still written, while executables, probe, homepage, network, cuda and
  // rocm are absent.
  EXPECT_EQ(
      EncodeCompact(ToJson(*m)),
      R"({"version":2,"tools":[)"
      R"({"id":"fastp","name":"fastp","executables":["fastp"],"probe":["fastp","--version"],)"
      R"("category":"qc","enabled":true,"open_source":true,"homepage":"https://example.org",)"
      R"("container":{"provider":"biocontainers","package":"fastp",)"
      R"("image":"docker://quay.io/biocontainers/fastp:0.23.4--h5f740d0_0","version":"0.23.4"},)"
      R"("accelerators":{"cpu":true,"cuda":true,"rocm":true},"network":true},)"
      R"({"id":"bare","name":"Bare","category":"","enabled":false,"open_source":false,)"
      R"("container":{"provider":"none"},"accelerators":{"cpu":false}}]})"
      "\n");

  // What is written reads back as the same manifest.
  Manifest again;
  // Decoding goes straight from text to Manifest, without Load, so neither the file nor Validate
  // plays a part. The defaulted operator== compares all fields, so a field added to the struct but
  // forgotten in ToJson or FromJson is caught once the sample gives it a value other than its
  // default.
  ASSERT_TRUE(DecodeRecord(EncodeIndented(ToJson(*m)), again));
  EXPECT_EQ(again, *m);
}

TEST_F(ManifestTest, KeysMatchWithoutCaseAndUnknownOrMissingKeysAreFine) {
  Write(R"({"VERSION": 1, "Tools": [{"ID": "x", "Enabled": true, "extra": {"a": 1}}],
            "comment": "ignored"})");
  auto m = Load(path_);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Tools.size(), 1u);
  EXPECT_EQ(m->Tools[0].ID, "x");
  EXPECT_TRUE(m->Tools[0].Enabled);
  // Container and accelerators are always written, even when absent in the file.
  EXPECT_EQ(EncodeCompact(ToJson(m->Tools[0])),
            R"({"id":"x","name":"","category":"","enabled":true,"open_source":false,)"
            R"("container":{"provider":""},"accelerators":{"cpu":false}})"
            "\n");

  // A missing "tools" and a null one both give an empty list. The two texts carry different
  // versions, so only the end of the encoded text is compared.
  for (const char* text : {"{}", R"({"version": 3, "tools": null})"}) {
    Write(text);
    auto empty = Load(path_);
    ASSERT_TRUE(empty) << text;
    EXPECT_TRUE(empty->Tools.empty()) << text;
    EXPECT_TRUE(HasSuffix(EncodeCompact(ToJson(*empty)), R"("tools":[]})" "\n")) << text;
  }
}

// The same path is loaded before and after an edit. A result cached by path would give one tool
// twice; the first result must also keep its single tool after the second load.
TEST_F(ManifestTest, EveryLoadReadsTheFileAgain) {
  Write(R"({"tools": [{"id": "a"}]})");
  auto first = Load(path_);
  Write(R"({"tools": [{"id": "a"}, {"id": "b"}]})");
  auto second = Load(path_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Tools.size(), 1u);
  EXPECT_EQ(second->Tools.size(), 2u);
}

TEST_F(ManifestTest, ReadAndDecodeErrorsAreReturnedUnchanged) {
  auto missing = Load(dir_ + "/absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/absent.json: no such file or directory");

  // Opening a directory for reading succeeds and only the read fails, so the message begins with
  // "read" where the missing file's begins with "open".
  auto directory = Load(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir_ + ": is a directory");

  // An empty file and a truncated one give the same message. In "tools: []" the leading 't' can
  // only start the literal true, so the 'o' at offset 1 is the first wrong character. Type errors
  // name the struct and key, not which tool held them.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"tools\": [", "unexpected end of JSON input"},
      {"tools: []", "invalid character 'o' at offset 1"},
      {R"({"tools": {}})", "json: cannot unmarshal object into field Manifest.tools of type list"},
      {R"({"tools": [{"enabled": "yes"}]})",
       "json: cannot unmarshal string into field Tool.enabled of type bool"},
      {R"({"tools": [{"probe": "fastp --version"}]})",
       "json: cannot unmarshal string into field Tool.probe of type list"},
      {R"({"tools": [{"id": "x", "network": "yes"}]})",
       "json: cannot unmarshal string into field Tool.network of type bool"},
      {R"({"version": "1"})",
       "json: cannot unmarshal string into field Manifest.version of type int64"},
  };
  for (const auto& c : cases) {
    Write(c.text);
    auto m = Load(path_);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.message) << c.text;
  }
}

// The image is padded with spaces to show trimming. Of the three aliases only one adds a name: "
// bwa " trims to the ID, already listed, and "" is left out, so four names remain.
TEST_F(ManifestTest, ImageNamesAliasesAndResources) {
  Write(R"({"tools": [{"id": "bwa", "enabled": true,
    "container": {"image": " docker://quay.io/biocontainers/bwa:0.7.17--h5bf99c6_8 "},
    "aliases": ["biocontainers/bwa:0.7.17--h5bf99c6_8", " bwa ", ""],
    "resources": {"default": {"threads": 4}, "minimum": {"memory_bytes": 1073741824}}}]})");
  auto m = Load(path_);
  ASSERT_TRUE(m) << m.error().message();
  const Tool& bwa = m->Tools[0];
  EXPECT_EQ(ImageNames(bwa), (std::vector<std::string>{
                                 "bwa", "docker://quay.io/biocontainers/bwa:0.7.17--h5bf99c6_8",
                                 "quay.io/biocontainers/bwa:0.7.17--h5bf99c6_8",
                                 "biocontainers/bwa:0.7.17--h5bf99c6_8"}));
  // Figures not named in the initialisers are 0, so these comparisons also check that nothing else
  // was filled in. The default gives no memory although the minimum asks for 1 GiB, and the
  // manifest still loads: 0 means not given, not too little.
  EXPECT_EQ(bwa.Resources.Default, (Reservation{.Threads = 4}));
  EXPECT_EQ(bwa.Resources.Minimum, (Reservation{.MemoryBytes = 1ull << 30}));
  // Written back only as far as given.
  EXPECT_EQ(ToJson(bwa)["resources"].dump(),
            R"({"default":{"threads":4},"minimum":{"memory_bytes":1073741824}})");
  EXPECT_FALSE(ToJson(Tool{}).contains("resources"));
  EXPECT_FALSE(ToJson(Tool{}).contains("aliases"));
}

TEST_F(ManifestTest, ValidationNamesBothToolsOfAClashingAlias) {
  const std::string bwa =
      R"({"id": "bwa", "container": {"image": "docker://quay.io/biocontainers/bwa:1"}})";
  struct Case {
    std::string name;
    std::string second;   // the tool after bwa
    std::string message;  // "" when the manifest is valid
  } cases[] = {
      {"alias of both", R"({"id": "bwa2", "aliases": ["x"]}, {"id": "bwa3", "aliases": [" x"]})",
       "alias \"x\" of tool bwa2 also names tool bwa3: each image name belongs to one tool"},
      {"alias is another's ID", R"({"id": "mem", "aliases": ["bwa"]})",
       "alias \"bwa\" of tool mem also names tool bwa: each image name belongs to one tool"},
      {"alias is another's image without transport",
       R"({"id": "mem", "aliases": ["quay.io/biocontainers/bwa:1"]})",
       "alias \"quay.io/biocontainers/bwa:1\" of tool mem also names tool bwa: each image name "
       "belongs to one tool"},
      {"alias repeats the tool's own image",
       R"({"id": "mem", "container": {"image": "docker://m:1"}, "aliases": ["m:1", "m:1"]})", ""},
      {"default below minimum",
       R"({"id": "mem", "resources": {"default": {"memory_bytes": 536870912},
                                      "minimum": {"memory_bytes": 1073741824}}})",
       "tool mem: resources.default.memory_bytes of 512 MiB is below its minimum of 1 GiB"},
      {"default threads below minimum",
       R"({"id": "mem", "resources": {"default": {"threads": 1}, "minimum": {"threads": 2}}})",
       "tool mem: resources.default.threads of 1 is below its minimum of 2"},
      {"negative threads", R"({"id": "mem", "resources": {"minimum": {"threads": -1}}})",
       "tool mem: resources.minimum.threads is negative"},
      {"minimum alone", R"({"id": "mem", "resources": {"minimum": {"storage_bytes": 1}}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second part may hold more than one tool object, as in "alias of both", which makes a
    // list of three.
    Write(R"({"tools": [)" + bwa + ", " + c.second + "]}");
    auto m = Load(path_);
    if (c.message.empty()) {
      EXPECT_TRUE(m) << m.error().message();
    } else {
      // Must stop here when the load succeeds, since there is then no error to read; the remaining
      // cases are skipped too.
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.message);
    }
  }
}

// With two tools of the same ID, which Validate lets through, the first decides: it says nothing
// of the network, so the later true is ignored. The undecodable case fails the whole load, not
// just that tool.
TEST_F(ManifestTest, NeedsNetworkOnlyWhenTheToolSaysSo) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    bool want;
  } cases[] = {
      {"said", R"({"tools": [{"id": "fetch", "network": true}]})", true},
      {"said false", R"({"tools": [{"id": "fetch", "network": false}]})", false},
      {"not said", R"({"tools": [{"id": "fetch"}]})", false},
      {"ID differs in case", R"({"tools": [{"id": "Fetch", "network": true}]})", false},
      {"first of two with the ID",
       R"({"tools": [{"id": "fetch"}, {"id": "fetch", "network": true}]})", false},
      {"undecodable", R"({"tools": [{"id": "fetch", "network": "yes"}]})", false},
      {"no file", nullptr, false},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so that "no file" really runs without one; otherwise it
    // would read the undecodable text left before it and give false for the wrong reason. Removing
    // a path that does not exist, as in the first round, is not an error.
    std::filesystem::remove(path_);
    if (c.text != nullptr) Write(c.text);
    EXPECT_EQ(NeedsNetwork(path_, "fetch"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zavik::tools
