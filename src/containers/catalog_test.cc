/*
 * Checks name lookup and the client listing against real files in a temporary directory. Each test
 * writes a manifest, gives some tools an image file with a matching record, and then loads the
 * catalog from disk as a caller would. Differences between manifest, records and image files
 * produce the refusals: a disabled tool, an image without a record, and a file changed after its
 * record was made.
 */
#include "containers/catalog.h"

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "containers/internal.h"
#include "sys/file.h"
#include "testing/apptainer.h"
#include "testing/files.h"

namespace zavik::containers {
namespace {

using testing::MakeManifest;
using testing::MakeTool;
using testing::WriteFile;

constexpr char kBwa[] = "docker://quay.io/biocontainers/bwa:0.7.17--h5bf99c6_8";

// A data directory whose records hold a pulled image for each tool named,
// and a manifest file beside it.
class CatalogTest : public ::testing::Test {
 protected:
  // Sets the path but writes no file; the last test relies on the manifest being absent.
  void SetUp() override { manifest_ = tmp_.Sub("tools.json"); }

  void WriteManifest(const tools::Manifest& m) {
    WriteFile(manifest_, EncodeCompact(tools::ToJson(m)));
  }
  // The tool's image file and its record, verified as they stand.
  std::string Pull(const std::string& toolID) {
    const std::string image = tmp_.Sub(toolID + ".sif");
    WriteFile(image, "image of " + toolID);
    // The digest is taken from the file just written, so the file must be complete before this
    // point.
    ImageRecord rec{.ToolID = toolID, .Source = "", .Path = image,
                    .SHA256 = testing::Sha256sum(image),
                    .SizeBytes = static_cast<int64_t>(("image of " + toolID).size()),
                    .PulledAt = Now(), .Runtime = "apptainer"};
    // The whole map is saved every time, so records of tools pulled earlier in the test stay in
    // the file.
    records_[toolID] = rec;
    // Held while the records are saved; the lock ends with the function.
    std::lock_guard lock(internal::recordsMutex());
    EXPECT_TRUE(internal::saveRecords(tmp_.path(), records_));
    return image;
  }

  testing::TempDir tmp_{"catalog"};
  std::string manifest_;
  RecordMap records_;
};

TEST_F(CatalogTest, ResolvesEveryNameFormAndSaysHowToFixTheRest) {
  tools::Tool bwa = MakeTool("bwa", kBwa);
  // The second alias has spaces around it in the manifest and must still match "bwa@sha256:abc".
  bwa.Aliases = {"biocontainers/bwa:0.7.17--h5bf99c6_8", " bwa@sha256:abc "};
  tools::Tool samtools = MakeTool("samtools", "docker://quay.io/biocontainers/samtools:1.19");
  tools::Tool star = MakeTool("star", "docker://quay.io/biocontainers/star:2.7", "", false);
  tools::Tool fastp = MakeTool("fastp", "docker://quay.io/biocontainers/fastp:0.23.4");
  WriteManifest(MakeManifest({bwa, samtools, star, fastp}));
  Pull("bwa");
  // star is pulled although it is disabled, so its refusal can come only from being disabled.
  // samtools is enabled but has no image.
  Pull("star");
  const std::string changed = Pull("fastp");
  // Both texts are 14 bytes long, so comparing sizes would miss the change and the checksum has to
  // reveal it.
  WriteFile(changed, "image of fastq");  // same size, other bytes

  const std::string unknown = " is not in this node's catalog: an administrator adds it to the "
                              "aliases of a tool in " + manifest_ + ", or adds the tool";
  struct Case {
    std::string image;
    std::string tool;   // the entry resolved; empty for an error
    std::string error;  // the whole message
    int status = 0;     // the error's HttpStatus()
  };
  const Case cases[] = {
      {"bwa", "bwa", "", 0},
      {kBwa, "bwa", "", 0},
      {"quay.io/biocontainers/bwa:0.7.17--h5bf99c6_8", "bwa", "", 0},
      {"  biocontainers/bwa:0.7.17--h5bf99c6_8\t", "bwa", "", 0},
      {"bwa@sha256:abc", "bwa", "", 0},
      {"BWA", "", "image \"BWA\"" + unknown, 400},  // exact, not case-folded
      {"bwa:0.7.17", "", "image \"bwa:0.7.17\"" + unknown, 400},
      {"", "", "image \"\"" + unknown, 400},
      {"star", "", "tool star is disabled in " + manifest_ + ": an administrator enables it", 0},
      {"samtools", "",
       "container for samtools is not verified: container is not cached: an administrator runs "
       "zavikctl tools pull samtools", 0},
      {"quay.io/biocontainers/fastp:0.23.4", "",
       "container for fastp is not verified: cached image checksum mismatch: an administrator "
       "runs zavikctl tools pull fastp", 0},
  };
  // Loaded after all files are in their final state, because Resolve works from this one snapshot
  // while ResolveImage reads the files again for each case.
  auto catalog = LoadCatalog(tmp_.path(), manifest_);
  ASSERT_TRUE(catalog) << catalog.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    // The loaded catalog and the one-tool lookup agree.
    for (const auto& got : {Resolve(*catalog, c.image), ResolveImage(tmp_.path(), manifest_, c.image)}) {
      if (c.tool.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
        // Status 0 means that the error carries no HTTP status; unknown names are the ones
        // expected to have 400.
        EXPECT_EQ(got.error().HttpStatus(), c.status);
      } else {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Tool.ID, c.tool);
        EXPECT_TRUE(got->Runnable());
        EXPECT_EQ(got->Image.SHA256, records_.at(c.tool).SHA256);
      }
    }
  }
}

TEST_F(CatalogTest, AnswerListsEnabledToolsAndTheirNames) {
  tools::Tool bwa = MakeTool("bwa", kBwa);
  bwa.Aliases = {"bwa-latest"};
  // 1 << 30 bytes is 1 GiB. A value other than zero gives the resources something to carry through
  // the JSON round trip.
  bwa.Resources.Minimum.MemoryBytes = 1 << 30;
  tools::Tool off = MakeTool("off", "docker://quay.io/biocontainers/off:1", "", false);
  tools::Tool fastp = MakeTool("fastp", "oras://example.org/fastp:1");
  WriteManifest(MakeManifest({bwa, off, fastp}));
  Pull("bwa");
  auto catalog = LoadCatalog(tmp_.path(), manifest_);
  ASSERT_TRUE(catalog) << catalog.error().message();
  CatalogAnswer a = Describe(*catalog);
  EXPECT_EQ(a.Manifest, manifest_);
  // Two of the three tools: the disabled one is left out, while the one that was not pulled is
  // listed with its reason.
  ASSERT_EQ(a.Tools.size(), 2u);
  EXPECT_EQ(a.Tools[0].ID, "bwa");
  EXPECT_TRUE(a.Tools[0].Runnable);
  EXPECT_EQ(a.Tools[0].SHA256, records_.at("bwa").SHA256);
  EXPECT_EQ(a.Tools[0].Resources.Minimum.MemoryBytes, 1u << 30);
  EXPECT_EQ(a.Tools[1].ID, "fastp");
  EXPECT_FALSE(a.Tools[1].Runnable);
  EXPECT_EQ(a.Tools[1].Reason, "container is not cached");
  EXPECT_EQ(a.Images, (std::vector<ImageName>{
                          {"bwa", "bwa", true},
                          {kBwa, "bwa", true},
                          {"quay.io/biocontainers/bwa:0.7.17--h5bf99c6_8", "bwa", true},
                          {"bwa-latest", "bwa", true},
                          {"fastp", "fastp", false},
                          {"oras://example.org/fastp:1", "fastp", false},
                      }));
  // Encodes and decodes the whole answer. fastp's digest and bwa's reason are omitted from the
  // JSON, so they must come back as empty strings for the two to be equal.
  CatalogAnswer back;
  ASSERT_TRUE(DecodeRecord(EncodeCompact(ToJson(a)), back));
  EXPECT_EQ(back, a);
}

TEST_F(CatalogTest, AManifestThatCannotLoadIsTheLoadersError) {
  // No manifest has been written, and the loader's not-found error has to come through both entry
  // points still recognisable as such.
  auto missing = LoadCatalog(tmp_.path(), manifest_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();
  auto resolved = ResolveImage(tmp_.path(), manifest_, "bwa");
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().IsNotFound()) << resolved.error().message();
}

}  // namespace
}  // namespace zavik::containers
