/*
 * Pins the profile table through its public functions: the sorted order and the production flags,
 * that "local" is a record of its own sharing localstack's endpoints, the shape of every URL, and
 * that lookup matches names exactly with a quoted error text.
 */
#include "cli/internal/config/profile.h"

#include <gtest/gtest.h>

namespace zelk::config {
namespace {

TEST(ProfileTest, BuiltinProfilesSortedByName) {
  auto ps = BuiltinProfiles();
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].Name, "local");
  EXPECT_EQ(ps[1].Name, "localstack");
  EXPECT_EQ(ps[2].Name, "prod-intl");
  for (const auto& p : ps) EXPECT_EQ(p.Region, "ap-northeast-1");
  EXPECT_FALSE(ps[0].Production);
  EXPECT_FALSE(ps[1].Production);
  EXPECT_TRUE(ps[2].Production);
  // Editing the returned vector must not change what the next call returns; this holds because
  // each call builds fresh copies.
  ps[0].Name = "changed";  // the caller's own copy
  EXPECT_EQ(BuiltinProfiles()[0].Name, "local");
}

TEST(ProfileTest, LocalIsItsOwnRecordWithLocalstackEndpoints) {
  auto local = LookupProfile("local");
  auto stack = LookupProfile("localstack");
  ASSERT_TRUE(local.ok());
  ASSERT_TRUE(stack.ok());
  EXPECT_EQ(local->Name, "local");
  EXPECT_EQ(local->Description, "Alias for localstack");
  EXPECT_EQ(local->APIBaseURL, stack->APIBaseURL);
  EXPECT_EQ(local->AuthBaseURL, stack->AuthBaseURL);
  EXPECT_EQ(local->DocsURL, stack->DocsURL);
}

TEST(ProfileTest, UrlShapes) {
  for (const auto& p : BuiltinProfiles()) {
    // Production profiles must use https and the others http; rfind(scheme, 0) == 0 is a prefix
    // test.
    const std::string scheme = p.Production ? "https://" : "http://";
    EXPECT_EQ(p.APIBaseURL.rfind(scheme, 0), 0u) << p.Name;
    EXPECT_EQ(p.AuthBaseURL.rfind(scheme, 0), 0u) << p.Name;
    // API and auth base URLs must be bare origins: no '/' anywhere after the scheme, not even a
    // trailing one.
    EXPECT_EQ(p.APIBaseURL.find('/', scheme.size()), std::string::npos) << p.Name;
    EXPECT_EQ(p.AuthBaseURL.find('/', scheme.size()), std::string::npos) << p.Name;
    EXPECT_EQ(p.DocsURL.rfind(scheme, 0), 0u) << p.Name;
    // The docs URL, unlike the base URLs, must end in the path "/dev/morix/", whose 11 characters
    // give the substr length.
    EXPECT_EQ(p.DocsURL.substr(p.DocsURL.size() - 11), "/dev/morix/") << p.Name;
  }
}

TEST(ProfileTest, LookupIsExact) {
  // Case changes, an underscore for the hyphen, the empty name and leading or trailing spaces must
  // each fail, so lookup neither trims nor folds case.
  for (const char* name : {"Local", "prod_intl", "", " local", "local "}) {
    auto p = LookupProfile(name);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message, std::string("unknown profile \"") + name + "\"");
  }
}

}  // namespace
}  // namespace zelk::config
