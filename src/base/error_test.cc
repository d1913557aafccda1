/*
 * Checks that wrapping extends the message while the root's code and HTTP status stay reachable.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zavik {
namespace {

TEST(ErrorTest, WrapKeepsCodeAndStatusThroughTheChain) {
  Error root = ErrnoError(ENOENT, "open /x");
  EXPECT_EQ(root.message(), "open /x: no such file or directory");
  Error outer = Wrap(Wrap(root, "load config {}", "/x"), "start");
  EXPECT_EQ(outer.message(), "start: load config /x: open /x: no such file or directory");
  EXPECT_TRUE(outer.IsNotFound());
  // Two wraps put the root two causes down.
  EXPECT_EQ(outer.cause()->cause()->message(), root.message());

  Error http = Wrap(Error("backend said no", {}, 409), "register");
  EXPECT_EQ(http.HttpStatus(), 409);
  EXPECT_FALSE(http.IsNotFound());
  // A different errno, EACCES, must not pass for a missing file.
  EXPECT_FALSE(Wrap(ErrnoError(EACCES, "open /y"), "x").IsNotFound());
}

}  // namespace
}  // namespace zavik
