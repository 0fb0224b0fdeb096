// The operation-table engine: one engine for every tier command group. A
// group is a table of operations; the engine turns the words after a group
// name into one HTTP request and prints the answer. The three extensions
// differ only by the Settings they hand it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/extension/ops/table.h"
#include "cli/extension/registry.h"
#include "cli/internal/platform/context.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/error.h"
#include "cli/internal/platform/writer.h"

namespace zelk::ops {

using extension::Args;
using extension::Runtime;
using platform::Writer;
using HeaderMap = std::map<std::string, std::string>;

// Sends one request for an operation and returns the answer bytes (empty
// when there is no answer) or the error to print.
using RequestFunc = platform::Result<std::string> (*)(const platform::Context& ctx, const Runtime& rt,
                                                      std::string_view method, std::string_view path,
                                                      std::string_view body, const HeaderMap* extraHeaders);

// What differs between the extensions.
struct Settings {
  int helpWidth;                    // width of the verb column in help
  std::string_view bodyFileUsage;   // usage text of --body-file
  bool idempotencyKey;              // --idempotency-key flag and header on body operations
  RequestFunc request;              // the extension's client
  // The error for a successful answer that is not JSON; empty: such an
  // answer is printed unchanged.
  std::string_view nonJsonAnswer = {};
};

inline constexpr std::chrono::seconds kRequestTimeout{30};

// The largest request body read from --body-file or the standard input; a
// larger one (or an endless device) is refused as a usage error.
inline constexpr size_t kMaxBodyBytes = 64 << 20;

// What one dispatch needs besides its words: the extension settings, the
// standard input (for --body-file -), the request deadline and the largest
// body read.
struct Engine {
  const Settings* settings;
  platform::Reader* stdinReader;
  std::chrono::steady_clock::duration timeout = kRequestTimeout;
  size_t maxBody = kMaxBodyBytes;
};

// The process's standard input, shared by every engine run.
platform::Reader& StandardInput();

bool isHelp(std::string_view word);

// Dispatches the words after a group (or resource) word: help, operation
// look-up, flags, path, body, request. 0 help or success, 1 a failed
// request, 2 a usage error.
int dispatchOps(const Engine& engine, const platform::Context& ctx, std::string_view groupPath,
                OpList ops, const Args& args, const Runtime& rt, Writer& out, Writer& err);

// How a flag of an operation shows in the group help's synopsis.
enum class FlagPresence {
  kRequired,  // " --name <id>"
  kEitherOf,  // adjacent ones form one choice: " [--body <json> | --body-file <path>]"
  kOptional,  // " [--name <key>]"
};

// One flag the engine defines for an operation.
struct OpFlag {
  std::string_view name;   // without the leading dashes
  std::string_view value;  // the value name the help shows: "<id>", "<json>", "<path>", "<key>"
  std::string usage;       // the text of the flag set's usage block
  FlagPresence presence;
};

// The flag set of an operation, in the order the engine defines it: one
// identifier flag per placeholder of the path, in path order; then, for an
// operation that sends a body, --body, --body-file and, where the extension
// sends one, --idempotency-key. The parser, the usage block, the group help
// and the generated documents are all made from this list.
std::vector<OpFlag> OperationFlags(const Settings& settings, const Op& op);

// The synopsis the group help shows after an operation's help text, e.g.
// " --thing <id> [--body <json> | --body-file <path>]".
std::string Synopsis(std::span<const OpFlag> flags);

// The group help: usage lines and one line per operation. writeOpsHelp
// writes it to w and does not report a write that fails (after a usage
// error the help follows the message on the error stream).
std::string OpsHelp(const Settings& settings, std::string_view groupPath, OpList ops);
void writeOpsHelp(const Settings& settings, Writer& w, std::string_view groupPath, OpList ops);

// The request body from --body and --body-file ("-" reads stdin); a file or
// an input longer than maxBytes is refused ("read PATH: larger than the 64
// MiB limit").
platform::Result<std::string> readBody(std::string_view body, std::string_view bodyFile, platform::Reader& in,
                                       size_t maxBytes = kMaxBodyBytes);

// "zelk-cli-" and 32 lower-case hex digits of fresh random bytes from env;
// without a random source, the current time ("zelk-cli-" and
// 20260724T043548.123456789Z).
std::string newIdempotencyKey(platform::Env& env);

// Escapes each identifier value as a path segment into the template. The
// first identifier whose trimmed value is empty is returned in *missing.
std::string fillPath(std::string_view templ, const std::map<std::string, std::string, std::less<>>& values,
                     std::string* missing);

// Sends one request and prints its outcome; 0, or 1 when the request failed
// or its outcome could not be written to out (said on err).
int emit(const Engine& engine, const platform::Context& ctx, std::string_view method, std::string_view path,
         std::string_view body, const Runtime& rt, Writer& out, Writer& err, std::string_view commandPath,
         const HeaderMap* extraHeaders);

// A command group made of one table.
class flatGroup : public extension::CommandGroup {
 public:
  flatGroup(const GroupTable& table, const Settings& settings) : table_(table), settings_(&settings) {}
  std::vector<std::string> Aliases() const override;
  std::string HelpShort() const override { return std::string(table_.shortHelp); }
  std::string Name() const override { return std::string(table_.name); }
  int Run(const platform::Context& ctx, const Args& args, Runtime rt, Writer& out, Writer& err) override;

 private:
  GroupTable table_;
  const Settings* settings_;
};

// A two-level group's help: its title, usage and the resource words in
// ascending byte order.
std::string ResourcesHelp(const ResourceGroupTable& table);

// A command group of two levels: its first word names a resource, its
// second an operation of that resource.
class resourceGroup : public extension::CommandGroup {
 public:
  resourceGroup(const ResourceGroupTable& table, const Settings& settings) : table_(table), settings_(&settings) {}
  std::vector<std::string> Aliases() const override;
  std::string HelpShort() const override { return std::string(table_.shortHelp); }
  std::string Name() const override { return std::string(table_.name); }
  int Run(const platform::Context& ctx, const Args& args, Runtime rt, Writer& out, Writer& err) override;

 private:
  ResourceGroupTable table_;
  const Settings* settings_;
};

}  // namespace zelk::ops
