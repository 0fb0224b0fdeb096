// The one launcher of the end-to-end tests (tests/support/process.h): a
// child that ends without reading its input ends no test.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace zelk {
namespace {

using testing::ProcessResult;
using testing::RunZelk;

TEST(Launcher, AChildThatReadsNoInputEndsNoTest) {
  // More than a pipe holds, for a command that reads none of it: the
  // launcher's write meets a closed pipe.
  ProcessResult r = RunZelk({"version"}, "", std::string(1 << 20, 'x'));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("zelk ")) << r.out;
}

}  // namespace
}  // namespace zelk
