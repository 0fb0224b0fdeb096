/*
 * Keeps the built-in profiles in a constant table of string views and hands out owned Profile
 * copies. BuiltinProfiles copies every entry and sorts the copies by name, while LookupProfile
 * scans the table in declaration order for an exact name match. Both convert through toProfile, so
 * a change a caller makes never reaches the table.
 */
#include "cli/internal/config/profile.h"

#include <algorithm>
#include <string_view>

#include "cli/internal/platform/text.h"

namespace zelk::config {

namespace {

struct BuiltinProfile {
  std::string_view name;
  std::string_view description;
  std::string_view apiBaseURL;
  std::string_view docsURL;
  std::string_view authBaseURL;
  std::string_view region;
  bool production;
};

// Host names are build-time settings (cmake/Settings.cmake).
constexpr BuiltinProfile kBuiltinProfiles[] = {
    {"prod-intl", "Production international lane", ZELK_PROD_API_BASE_URL, ZELK_PROD_DOCS_URL,
     ZELK_PROD_AUTH_BASE_URL, "ap-northeast-1", true},
    {"localstack", "Full local development lane backed by LocalStack, local DNS, KrakenD, and Keycloak",
     ZELK_LOCAL_API_BASE_URL, ZELK_LOCAL_DOCS_URL, ZELK_LOCAL_AUTH_BASE_URL, "ap-northeast-1", false},
    {"local", "Alias for localstack", ZELK_LOCAL_API_BASE_URL, ZELK_LOCAL_DOCS_URL, ZELK_LOCAL_AUTH_BASE_URL,
     "ap-northeast-1", false},
};

// Fields are matched by position in Profile's declaration order, so a field added to one struct
// must go in the same place in the other.
Profile toProfile(const BuiltinProfile& b) {
  return Profile{std::string(b.name),        std::string(b.description), std::string(b.apiBaseURL),
                 std::string(b.docsURL),     std::string(b.authBaseURL), std::string(b.region),
                 b.production};
}

}  // namespace

std::vector<Profile> BuiltinProfiles() {
  std::vector<Profile> out;
  out.reserve(std::size(kBuiltinProfiles));
  for (const auto& b : kBuiltinProfiles) out.push_back(toProfile(b));
  // Sorting by name alone puts "local" before "localstack", because a prefix sorts first, and both
  // before "prod-intl".
  std::sort(out.begin(), out.end(), [](const Profile& a, const Profile& b) { return a.Name < b.Name; });
  return out;
}

platform::Result<Profile> LookupProfile(std::string_view name) {
  for (const auto& b : kBuiltinProfiles) {
    if (b.name == name) return toProfile(b);
  }
  // Quote wraps the name in quotes, so an empty name or one padded with spaces stays visible in
  // the message.
  return platform::Error{"unknown profile " + platform::Quote(name)};
}

}  // namespace zelk::config
