// Fuzz target: the argument helpers every invocation goes through, on
// arbitrary words (the input split at line feeds): the JSON-output words
// (parseOutput of the foundation and of the registry), the foundation flag
// syntax (parseFlags) and the framework flags of tier commands
// (extractFrameworkFlags).
//
// Properties: the remaining words keep their order and lose exactly the
// words the rules name; each flag holds the value of its last occurrence;
// nothing is lost or invented (the words add up); taking the framework
// flags out of what remains finds none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/extension/global_flags.h"
#include "cli/extension/registry.h"
#include "cli/internal/cli/cli.h"
#include "fuzz/check.h"

namespace {

using Args = std::vector<std::string>;

bool dashed(std::string_view s) { return s.size() >= 2 && s[0] == '-' && s[1] == '-'; }

// The name of a flag word: the text after the dashes up to the first "=".
std::string_view nameOf(std::string_view word) {
  std::string_view text = word.substr(2);
  return text.substr(0, text.find('='));
}

// The value the last occurrence of name gives, as the flag syntax reads it:
// after "=", else the next word unless it is dashed, else "true".
std::string lastValue(const Args& args, std::string_view name, bool* found) {
  *found = false;
  std::string value;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!dashed(args[i]) || args[i] == "--" || nameOf(args[i]) != name) continue;
    // A dashed word is never taken as the value of the flag before it.
    *found = true;
    const size_t eq = args[i].find('=');
    if (eq != std::string::npos) {
      value = args[i].substr(eq + 1);
    } else if (i + 1 < args.size() && !dashed(args[i + 1])) {
      value = args[i + 1];
    } else {
      value = "true";
    }
  }
  return value;
}

void checkOutputWords(const Args& args) {
  const auto [json, rest] = zelk::cli::parseOutput(args);
  const auto [json2, rest2] = zelk::extension::parseOutput(args);
  FUZZ_CHECK(json == json2 && rest == rest2, "the registry strips the output words unlike the foundation");
  size_t j = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json" || args[i] == "--output=json") continue;
    if (args[i] == "--output" && i + 1 < args.size() && args[i + 1] == "json") {
      ++i;
      continue;
    }
    FUZZ_CHECK(j < rest.size() && rest[j] == args[i], "a word was dropped, moved or changed");
    ++j;
  }
  FUZZ_CHECK(j == rest.size(), "a word was added");
  FUZZ_CHECK(json == (rest.size() != args.size()), "the JSON flag does not say whether a word was dropped");
}

void checkFoundationFlags(const Args& args) {
  const zelk::cli::ParsedFlags p = zelk::cli::parseFlags(args);
  size_t flagWords = 0, values = 0, separators = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      ++separators;
    } else if (dashed(args[i])) {
      ++flagWords;
      if (args[i].find('=') == std::string::npos && i + 1 < args.size() && !dashed(args[i + 1])) {
        ++values;
        ++i;
      }
    }
  }
  FUZZ_CHECK(flagWords + values + separators + p.positional.size() == args.size(), "the words do not add up");
  for (const std::string& w : p.positional) FUZZ_CHECK(!dashed(w), "a flag word became positional");
  for (const auto& [name, value] : p.flags) {
    bool found = false;
    const std::string want = lastValue(args, name, &found);
    FUZZ_CHECK(found, "a flag that was not given");
    FUZZ_CHECK(value == want, "a flag does not hold the value of its last occurrence");
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (dashed(args[i]) && args[i] != "--") {
      FUZZ_CHECK(p.flags.count(nameOf(args[i])) == 1, "a flag word was lost");
    }
  }
}

void checkFrameworkFlags(const Args& args) {
  const zelk::extension::FrameworkFlags ff = zelk::extension::extractFrameworkFlags(args);
  size_t taken = 0;
  for (const auto& flag : zelk::extension::kFrameworkFlags) {
    const std::string_view name = flag.name;
    bool found = false;
    const std::string want = lastValue(args, name, &found);
    const auto it = ff.flags.find(name);
    FUZZ_CHECK(found == (it != ff.flags.end()), "a framework flag was lost or invented");
    if (found) FUZZ_CHECK(it->second == want, "a framework flag does not hold its last value");
  }
  FUZZ_CHECK(ff.flags.size() <= std::size(zelk::extension::kFrameworkFlags), "a flag that is no framework flag was taken");
  for (size_t i = 0; i < args.size(); ++i) {
    if (!dashed(args[i])) continue;
    bool framework = false;
    for (const auto& flag : zelk::extension::kFrameworkFlags) framework = framework || nameOf(args[i]) == flag.name;
    if (!framework) continue;
    ++taken;
    if (args[i].find('=') == std::string::npos && i + 1 < args.size() && !dashed(args[i + 1])) {
      ++taken;
      ++i;
    }
  }
  FUZZ_CHECK(ff.rest.size() + taken == args.size(), "the words do not add up");
  const zelk::extension::FrameworkFlags again = zelk::extension::extractFrameworkFlags(ff.rest);
  FUZZ_CHECK(again.flags.empty() && again.rest == ff.rest, "framework flags remain among the remaining words");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Args args;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty()) {
    for (size_t start = 0;;) {
      const size_t end = input.find('\n', start);
      args.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  checkOutputWords(args);
  checkFoundationFlags(args);
  checkFrameworkFlags(args);
  return 0;
}
