/*
 * Sends form bodies through a local socket pair and checks the bytes that arrive. One test fixes
 * the exact framing and the announced length, the other the error for a file that is too short.
 */
#include "cmd/zavikctl/form_body.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sys/file.h"
#include "testing/temp_dir.h"

namespace zavik::ctl {
namespace {

// What WriteTo wrote, read back from the other end of a socket pair.
struct Written {
  Result<void> result;
  std::string bytes;
};

// Nothing reads until WriteTo has returned, so a body must fit in the socket's buffer or the write
// would block forever.
Written writeOut(const FormBody& body) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  sys::Fd reader(ends[0]);
  Written w{body.WriteTo(ends[1], nullptr), ""};
  ::close(ends[1]);
  char buf[4096];
  // The writing end is closed by now, so read returns 0 after the last byte and the loop ends.
  for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) w.bytes.append(buf, n);
  return w;
}

TEST(FormBodyTest, TheLengthDeclaredIsWhatIsWritten) {
  testing::TempDir dir;
  sys::Fd file(::open(dir.Write("r1.fq", "@r\nACGT\n").c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<FormPart> parts(2);
  parts[0].name = "task";
  parts[0].content_type = "application/json";
  parts[0].text = "{}";
  parts[1].name = "input-0";
  // Holds quotes, a backslash and a line break, one of each kind that has to be escaped.
  parts[1].file_name = "say \"hi\"\\\n.fq";
  parts[1].fd = file.get();
  parts[1].size = 8;
  parts[1].path = "r1.fq";
  FormBody body(std::move(parts), "B");
  Written w = writeOut(body);
  ASSERT_TRUE(w.result) << w.result.error().message();
  EXPECT_EQ(w.bytes,
            "--B\r\nContent-Disposition: form-data; name=\"task\"\r\n"
            "Content-Type: application/json\r\n\r\n{}\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"input-0\"; "
            "filename=\"say \\\"hi\\\"\\\\%0A.fq\"\r\n\r\n@r\nACGT\n\r\n"
            "--B--\r\n");
  EXPECT_EQ(body.Length(), w.bytes.size());
}

// A file shorter than the size announced cannot fill the body: an error,
// not a body of the wrong length.
TEST(FormBodyTest, AFileThatShrankIsAnError) {
  testing::TempDir dir;
  std::string path = dir.Write("r1.fq", "ACGT");
  sys::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<FormPart> parts(1);
  parts[0].name = "input-0";
  parts[0].file_name = "r1.fq";
  parts[0].fd = file.get();
  // The file has 4 bytes: the first read returns them, the second returns 0 with 6 still owed, and
  // that is the error.
  parts[0].size = 10;
  parts[0].path = path;
  Written w = writeOut(FormBody(std::move(parts), "B"));
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error().message(), "read " + path + ": file shrank while it was sent");
}

}  // namespace
}  // namespace zavik::ctl
