// The foundation tier: the program's own commands (version, configure,
// profiles, auth, sts) and the argument helpers they share.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/auth/store.h"
#include "cli/internal/cli/factory.h"
#include "cli/internal/platform/http.h"
#include "cli/internal/platform/json_writer.h"
#include "cli/internal/platform/writer.h"

namespace zelk::cli {

using platform::Reader;
using platform::Writer;
using Args = std::vector<std::string>;
using FlagMap = std::map<std::string, std::string, std::less<>>;

struct Handled {
  bool handled = false;
  int status = 0;
};

// Offers one invocation (the complete argument list, JSON-output words
// still in place) to the foundation tier.
// Commands that read a secret from standard input read it from f.In.
Handled RunFoundation(const Args& args, const Factory& f);

// Drops the JSON-output words wherever they stand; returns whether one was
// present and the remaining words.
std::pair<bool, Args> parseOutput(const Args& args);

// The foundation flag syntax: --name value, --name=value, a bare --name
// that reads as "true"; "--" is dropped; other words are positional.
struct ParsedFlags {
  FlagMap flags;
  Args positional;
};
ParsedFlags parseFlags(const Args& args);

// The flag's value trimmed of white space, or fallback when that is empty.
std::string optionDefault(const FlagMap& flags, std::string_view key, std::string_view fallback);

// The flag's value exactly as typed, empty when absent.
std::string flagValue(const FlagMap& flags, std::string_view key);

// The longest secret read from standard input, in bytes.
inline constexpr size_t kSecretInputLimit = 64 * 1024;

// Secrets kept off the command line: when the flag `key` has exactly the
// value "-", the first line of in takes its place (see Reader::ReadLine), to
// be read as if typed. Only flags whose value is stored or sent do this, and
// a command reads the line where it uses the value, after every check that
// comes before. Returns false after writing one line "<path>: read --<key>
// from standard input: <reason>" to err when the line cannot be read or is
// longer than kSecretInputLimit; the line read never appears in a message.
bool readSecretFromInput(FlagMap& flags, std::string_view key, Reader& in, std::string_view path, Writer& err);

// Writes the finished value and one newline in a single write: 0, or 1
// when the write fails.
int writeJSON(Writer& out, platform::JsonWriter& value);

// The help texts of configure, auth and sts, exactly as their help words
// print them.
std::string_view ConfigureHelp();
std::string_view AuthHelp();
std::string_view STSHelp();

// Commands. A text result that cannot be written makes the status 1 and is
// reported on err ("zelk version: write output: <reason>"); a JSON one makes
// it 1 silently, as writeJSON does.
int runVersion(Writer& out, Writer& err, bool json);
int runProfiles(const Args& rest, Writer& out, Writer& err, bool json);
int runConfigure(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store,
                 Reader& in = platform::StandardInput());
int runAuth(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store,
            Reader& in = platform::StandardInput());
// ZELK_PROFILE, ZELK_TIMEOUT and ZELK_MAX_ATTEMPTS are read from env, and
// the deadline is kept on its clock.
int runSTS(const Args& rest, Writer& out, Writer& err, bool json, platform::HttpClient& http, platform::Env& env,
           Reader& in = platform::StandardInput());
// runSTS with the exchange's deadline as a parameter, so that tests can use
// a short one; ZELK_TIMEOUT in env stands for it when set.
int runSTSWithTimeout(const Args& rest, Writer& out, Writer& err, bool json, platform::HttpClient& http,
                      platform::Env& env, std::chrono::steady_clock::duration timeout,
                      Reader& in = platform::StandardInput());

}  // namespace zelk::cli
