// The Apptainer stand-in's images, through the real stand-in binary: an
// image carries the program its tool runs (copied from the host) and a
// shell, and nothing else; images made before images named their programs
// carry fastp; exec's --pwd and --env reach the command. Needs bwa and
// samtools on the host (scripts/install-deps.sh).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/file.h"
#include "testing/daemon.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::testing {
namespace {

const std::string kBwa = "docker://quay.io/biocontainers/bwa:0.7.17--h5bf99c6_8";

class StandinImagesTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing tool is reported by name
  // and not as a puzzling pull or exec error.
  void SetUp() override {
    for (const char* d : {"cache", "tmp", "work/sub"}) ASSERT_TRUE(sys::MkdirAll(dir_.Sub(d)));
    // "command -v" only looks a program up. Running it would not do as a check, since bwa without
    // arguments exits 1 even when it is installed.
    for (const char* program : {"bwa", "samtools", "fastp"}) {
      ASSERT_EQ(RunProgram({"sh", "-c", std::string("command -v ") + program}).exit_code, 0)
          << program << " is not installed (scripts/install-deps.sh installs it)";
    }
  }
  ProgramResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), BinPath("apptainer-standin"));
    env.insert(env.end(),
               {"APPTAINER_CACHEDIR=" + dir_.Sub("cache"), "APPTAINER_TMPDIR=" + dir_.Sub("tmp")});
    return RunProgram(args, env);
  }
  // The image pulled from source into a file of its own; "" (and a test
  // failure) when the pull fails.
  std::string Pull(const std::string& source, std::vector<std::string> env = {}) {
    // The counter gives each pull its own file, image-1.sif, image-2.sif and so on, so a test can
    // hold several images at once.
    std::string image = dir_.Sub("image-" + std::to_string(++images_) + ".sif");
    auto r = Run({"pull", "--force", image, source}, env);
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed pull is recorded
    // here and callers stop on the empty path themselves.
    EXPECT_EQ(r.exit_code, 0) << source << ": " << r.err;
    return r.exit_code == 0 ? image : "";
  }
  ProgramResult Exec(const std::string& image, std::vector<std::string> options,
                     std::vector<std::string> command) {
    // Order matters: options must come before the image, because what follows the image is the
    // command and its arguments. The /work bind is added to every run, beside any bind in options.
    std::vector<std::string> args = {"exec", "--contain", "--cleanenv", "--no-eval"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--bind", dir_.Sub("work") + ":/work", image});
    args.insert(args.end(), command.begin(), command.end());
    return Run(args);
  }
  // The whole of stderr, with three spaces after "FATAL:" and the closing newline, because callers
  // compare it for equality.
  static std::string NotInImage(const std::string& command) {
    return "FATAL:   \"" + command + "\": executable file not found in $PATH\n";
  }

  TempDir dir_{"standin-images"};
  int images_ = 0;
};

TEST_F(StandinImagesTest, AnImageRunsItsOwnProgramsAndAShellOnly) {
  const std::string bwa = Pull(kBwa);
  // The source alone would name a program "tools"; the variable replaces that with a list, and
  // both listed programs must then run.
  const std::string listed =
      Pull("docker://registry.example/tools:1", {"ZAVIK_STANDIN_EXECUTABLES=samtools,bwa"});
  // An image as the stand-in wrote them before they named their programs.
  const std::string old = dir_.Sub("old.sif");
  // This older form has one header line and then the program's bytes, with no line of executables.
  // The bytes are read from /usr/bin, so fastp must be at that very path, not just on PATH.
  WriteFile(old, "ZAVIK-APPTAINER-STANDIN-IMAGE v1 source=docker://registry.example/fastp:1\n" +
                     ReadFileOrError("/usr/bin/fastp"));
  ASSERT_FALSE(bwa.empty());
  ASSERT_FALSE(listed.empty());

  // A program is found by its bare name only: /usr/bin/bwa is refused even in the image that
  // carries bwa. The shell is the exception and also runs as /bin/sh.
  struct Case {
    std::string image;
    std::vector<std::string> command;
    int exit_code;
    // An empty string is found at position 0 of anything, so the refused commands are judged by
    // exit_code and err alone.
    std::string output;  // found in stdout and stderr together
    std::string err;     // all of stderr, when not empty
  } cases[] = {
      // bwa without arguments prints its usage and exits 1.
      {bwa, {"bwa"}, 1, "Program: bwa", ""},
      {bwa, {"samtools"}, 255, "", NotInImage("samtools")},
      {bwa, {"fastp", "--version"}, 255, "", NotInImage("fastp")},
      // On the host, but no part of the image.
      {bwa, {"python3", "-c", "print(1)"}, 255, "", NotInImage("python3")},
      {bwa, {"/usr/bin/bwa"}, 255, "", NotInImage("/usr/bin/bwa")},
      {bwa, {"sh", "-c", "echo ran in $(pwd)"}, 0, "ran in /", ""},
      {bwa, {"/bin/sh", "-c", "ls /work"}, 0, "sub", ""},
      {listed, {"samtools"}, 1, "Program: samtools", ""},
      {listed, {"bwa"}, 1, "Program: bwa", ""},
      {old, {"fastp", "--version"}, 0, "fastp 0.", ""},
      {old, {"bwa"}, 255, "", NotInImage("bwa")},
  };
  for (const auto& c : cases) {
    const std::string name = c.image + ": " + c.command[0];
    auto r = Exec(c.image, {}, c.command);
    EXPECT_EQ(r.exit_code, c.exit_code) << name << ": " << r.err;
    EXPECT_NE((r.out + r.err).find(c.output), std::string::npos) << name << ": " << r.out << r.err;
    // Commands that do run may print their usage or version to stderr, so its exact text is
    // checked only where a case gives it.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << name;
    }
  }
}

TEST_F(StandinImagesTest, ThePulledImageHoldsTheFirstProgramFoundOnTheHost) {
  const std::string image =
      Pull("docker://registry.example/tools:1", {"ZAVIK_STANDIN_EXECUTABLES=no-such-tool,samtools"});
  ASSERT_FALSE(image.empty());
  // The full list is kept in the second header line, including the name that was not found.
  // Equality also shows that nothing follows the bytes of samtools.
  EXPECT_EQ(ReadFileOrError(image),
            "ZAVIK-APPTAINER-STANDIN-IMAGE v1 source=docker://registry.example/tools:1\n"
            "ZAVIK-APPTAINER-STANDIN-IMAGE executables=no-such-tool,samtools\n" +
                ReadFileOrError("/usr/bin/samtools"));
}

TEST_F(StandinImagesTest, PullsFailWithoutAProgramForTheImage) {
  // A pull fails when none of its names is on PATH, but one invalid name fails the whole list,
  // even beside bwa, which is installed. A source that ends in "/" leaves no name to derive.
  struct Case {
    std::string source;
    std::string executables;  // ZAVIK_STANDIN_EXECUTABLES when not empty
    std::string fatal;
  } cases[] = {
      {"docker://quay.io/biocontainers/no-such-tool:1.0--0", "",
       "no-such-tool is not on PATH; the stand-in copies the image's program from the host"},
      {"docker://quay.io/biocontainers/no-such-tool@sha256:0123", "",
       "no-such-tool is not on PATH; the stand-in copies the image's program from the host"},
      {kBwa, "no-such-tool,nor-this",
       "no-such-tool, nor-this are not on PATH; the stand-in copies the image's program from "
       "the host"},
      {kBwa, "bwa,/usr/bin/samtools",
       "ZAVIK_STANDIN_EXECUTABLES holds an invalid program name \"/usr/bin/samtools\""},
      {"docker://registry.example/", "",
       "cannot tell the image's program from docker://registry.example/ (set "
       "ZAVIK_STANDIN_EXECUTABLES)"},
  };
  for (const auto& c : cases) {
    // All cases can share this path because each must leave no file there.
    const std::string image = dir_.Sub("failed.sif");
    std::vector<std::string> env;
    if (!c.executables.empty()) env.push_back("ZAVIK_STANDIN_EXECUTABLES=" + c.executables);
    auto r = Run({"pull", "--force", image, c.source}, env);
    EXPECT_EQ(r.exit_code, 255) << c.source;
    // Only the end of stderr is compared, so a pull may print other lines before the fatal one.
    EXPECT_TRUE(r.err.ends_with("FATAL:   " + c.fatal + "\n")) << c.source << ": " << r.err;
    EXPECT_FALSE(sys::Exists(image)) << c.source;
  }
}

TEST_F(StandinImagesTest, WorkingDirectoryAndEnvironmentReachTheCommand) {
  const std::string image = Pull(kBwa);
  ASSERT_FALSE(image.empty());
  // The relative "ran" file shows on the host side of the bind that the working directory was
  // really entered, not just reported by pwd.
  const std::vector<std::string> show = {"sh", "-c", "pwd; echo \"$A|$B\"; echo ran > ran"};
  // Both spellings of --env are used. B's value keeps its comma and second "=": the name ends at
  // the first "=", and a comma does not start another variable.
  auto r = Exec(image, {"--pwd", "/work/sub", "--env", "A=1", "--env=B=x,y=z"}, show);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "/work/sub\n1|x,y=z\n");
  EXPECT_TRUE(sys::Exists(dir_.Sub("work/sub/ran")));
  // A further bind is seen at its place, and may be the working directory.
  std::filesystem::create_directories(dir_.Sub("data"));
  auto bound = Exec(image, {"--bind", dir_.Sub("data") + ":/data", "--pwd", "/data"}, show);
  EXPECT_EQ(bound.exit_code, 0) << bound.err;
  EXPECT_TRUE(sys::Exists(dir_.Sub("data/ran")));

  // /workshop begins with the same letters as the /work bind but is not inside it, so a plain
  // prefix match would wrongly accept it. /work/missing is inside the bind, yet has no directory
  // on the host.
  struct Case {
    std::vector<std::string> options;
    std::string fatal;
  } refused[] = {
      {{"--pwd", "/srv"}, "--pwd /srv is not a directory in the container"},
      {{"--pwd", "/workshop"}, "--pwd /workshop is not a directory in the container"},
      {{"--pwd", "/work/../etc"},
       "stand-in supports --pwd only at an absolute normal path, got /work/../etc"},
      {{"--bind", dir_.Sub("work") + ":/usr/local"},
       "stand-in does not bind over the system directory /usr/local"},
      {{"--pwd", "/work/missing"}, "--pwd /work/missing is not a directory in the container"},
      {{"--env", "PATH=/work"},
       "stand-in supports only --env NAME=VALUE with NAME not PATH, got PATH=/work"},
      {{"--env", "A"}, "stand-in supports only --env NAME=VALUE with NAME not PATH, got A"},
      {{"--env", "1A=x"}, "stand-in supports only --env NAME=VALUE with NAME not PATH, got 1A=x"},
  };
  for (const auto& c : refused) {
    // Clears any file from an earlier case, so that the check below speaks for this case alone;
    // removing a file that does not exist is no error.
    std::filesystem::remove(dir_.Sub("work/ran"));
    // The absolute path lands in the bound directory whatever the working directory is, so a
    // command that ran despite the refusal would leave its trace there.
    auto no = Exec(image, c.options, {"sh", "-c", "echo ran > /work/ran"});
    EXPECT_EQ(no.exit_code, 255) << c.fatal;
    EXPECT_EQ(no.err, "FATAL:   " + c.fatal + "\n");
    EXPECT_FALSE(sys::Exists(dir_.Sub("work/ran"))) << c.fatal;
  }
}

}  // namespace
}  // namespace zavik::testing
