/*
 * Checks file and pipe hashing against fixed digests, and the error texts for paths that cannot be
 * read. The million-letter and empty inputs go through both routes, which must agree.
 */
#include "sys/sha256.h"

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/loop_mount.h"

namespace zavik::sys {
namespace {

using zavik::testing::TempDir;

TEST(FileSHA256Test, KnownDigests) {
  TempDir tmp("sha256");
  std::string patterned(3 * (1 << 20) + 7, '\0');  // spans several 1 MiB reads
  // 251 does not divide the 1 MiB read size: the second MiB starts at value 149, not 0. Blocks
  // swapped or hashed twice would therefore change the digest.
  for (size_t i = 0; i < patterned.size(); ++i) patterned[i] = static_cast<char>(i % 251);
  struct Case {
    std::string name, content, digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"million-a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"patterned", patterned, "f578a61853ca2f4272dba551bd868420e22302fbb6d6dfc0cc80da1d2c7b779f"},
  };
  for (const auto& c : cases) {
    const std::string path = tmp.Sub(c.name);
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before it is hashed.
    std::ofstream(path, std::ios::binary) << c.content;
    auto digest = FileSHA256(path);
    ASSERT_TRUE(digest) << c.name << ": " << digest.error().message();
    EXPECT_EQ(*digest, c.digest) << c.name;
  }
}

// The same digests when the content is handed over in pieces of any size,
// more of them than the pipe has buffers.
TEST(Sha256PipeTest, PiecesGiveTheWholeDigest) {
  std::string million(1000000, 'a');
  // These sizes give 4, 245 and 16 pieces. With 245 the 16 buffers must be reused, so Take depends
  // on the worker freeing them.
  for (size_t piece : {Sha256Pipe::kBufferBytes, size_t{4093}, size_t{65536}}) {
    Sha256Pipe pipe;
    for (size_t off = 0; off < million.size(); off += piece) {
      char* buf = pipe.Take();
      // The last piece is short: with 262144-byte buffers, three full ones leave 213568 bytes.
      size_t n = std::min(piece, million.size() - off);
      std::copy_n(million.data() + off, n, buf);
      pipe.Hash(buf, n);
    }
    pipe.Return(pipe.Take());  // a buffer given back unhashed changes nothing
    auto digest = pipe.Finish();
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0") << piece;
  }
  // With nothing queued, the worker goes straight to the final step and gives the digest of empty
  // input.
  Sha256Pipe empty;
  EXPECT_EQ(*empty.Finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileSHA256Test, Errors) {
  TempDir tmp("sha256");
  auto missing = FileSHA256(tmp.Sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "open " + tmp.Sub("missing") + ": no such file or directory");

  // Opening a directory read-only succeeds on Linux and the first read fails, so the message
  // starts with "read", not "open".
  auto dir = FileSHA256(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + tmp.path() + ": is a directory");
}

}  // namespace
}  // namespace zavik::sys
