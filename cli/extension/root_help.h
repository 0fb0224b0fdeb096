// The fixed words of the root help as data: its usage line and the rows of
// its "Foundation commands" block. Registry::writeRootHelp prints them with
// the tier groups and the global flags (global_flags.h); the manual page and
// the shell completions are generated from the same rows.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelk::extension {

inline constexpr std::string_view kRootUsage = "zelk [--json] <command> [arguments]";

// A foundation command as the root help lists it: its words, then the name
// of the value it takes as a plain word, if any ("profiles show NAME").
struct FoundationRow {
  std::string_view words;
  std::string_view help;
};

inline constexpr FoundationRow kFoundationRows[] = {
    {"help", "Show this help."},
    {"version", "Print CLI version."},
    {"configure", "Configure a local Morix service-user credential."},
    {"profiles list", "List built-in environment profiles."},
    {"profiles show NAME", "Show one environment profile."},
    {"auth", "Manage Morix credential profiles (login / service-user / workload / status / logout)."},
    {"sts exchange-token", "Exchange a workload OIDC JWT for a Morix access token."},
};

// The width of the left column of the root help's fixed blocks: descriptions
// start after two blanks, this many characters and one blank.
inline constexpr size_t kRootHelpColumn = 20;

}  // namespace zelk::extension
