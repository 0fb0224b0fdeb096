// The flags that are no command's own: the framework flags, which runtime
// resolution takes out of the words after a group word, and the JSON-output
// words, which every invocation drops wherever they stand.
//
// This table is the one list of them. Runtime resolution
// (extractFrameworkFlags), the engine's reserved names (ops::ValidTable), the
// root help's "Global flags" block and the generated manual page and shell
// completions all read it. A new framework flag is one row here plus its
// effect in Registry::resolveRuntime.
#pragma once

#include <string_view>

namespace zelk::extension {

struct GlobalFlag {
  std::string_view name;   // without the leading dashes
  std::string_view value;  // how help shows the value ("NAME", "URL"); empty for a switch
  std::string_view help;   // one line
  bool inRootHelp;         // listed in the root help's "Global flags" block
};

// In the order the root help and the manual page list them.
inline constexpr GlobalFlag kFrameworkFlags[] = {
    {"auth", "NAME", "Stored credential to use (default: \"default\").", true},
    {"profile", "NAME", "Environment profile: local | localstack | prod-intl.", true},
    {"api-base-url", "URL", "Override the API gateway base URL (e.g. staging).", true},
    {"context-id", "ID", "Session context id sent with this invocation.", false},
    {"region", "REGION", "Region of the signing scope for this invocation.", false},
};

// "--json", and "--output json" (also written "--output=json"). The root help
// lists them after the framework flags.
inline constexpr GlobalFlag kOutputFlags[] = {
    {"json", "", "Emit foundation-command output as JSON.", true},
    {"output", "json", "The same as --json.", false},
};

constexpr bool IsFrameworkFlag(std::string_view name) {
  for (const GlobalFlag& f : kFrameworkFlags) {
    if (f.name == name) return true;
  }
  return false;
}

}  // namespace zelk::extension
