#include "gateway/rest.h"

#include <gtest/gtest.h>

namespace zelk::gateway {
namespace {

TEST(GatewayRest, PathOfEscapesEachSegment) {
  std::vector<std::string> segs{"organizations", "v1", "a/b c", "ous"};
  EXPECT_EQ(PathOf(segs, 4), "/organizations/v1/a%2Fb%20c/ous");
  EXPECT_EQ(PathOf(segs, 2), "/organizations/v1");
  EXPECT_EQ(PathOf(segs, 0), "");
}

}  // namespace
}  // namespace zelk::gateway
