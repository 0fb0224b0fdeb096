// The operation-table engine: one engine for every tier command group. A
// group is a table of operations; the engine turns the words after a group
// name into one HTTP request and prints the answer. The three extensions
// differ only by the Settings they hand it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/extension/ops/table.h"
#include "cli/extension/registry.h"
#include "cli/internal/platform/context.h"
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
};

inline constexpr std::chrono::seconds kRequestTimeout{30};

// What one dispatch needs besides its words: the extension settings, the
// standard input (for --body-file -) and the request deadline.
struct Engine {
  const Settings* settings;
  platform::Reader* stdinReader;
  std::chrono::steady_clock::duration timeout = kRequestTimeout;
};

// The process's standard input, shared by every engine run.
platform::Reader& StandardInput();

bool isHelp(std::string_view word);

// Dispatches the words after a group (or resource) word: help, operation
// look-up, flags, path, body, request. 0 help or success, 1 a failed
// request, 2 a usage error.
int dispatchOps(const Engine& engine, const platform::Context& ctx, std::string_view groupPath,
                OpList ops, const Args& args, const Runtime& rt, Writer& out, Writer& err);

// The group help: usage lines and one line per operation.
void writeOpsHelp(const Settings& settings, Writer& w, std::string_view groupPath, OpList ops);

// The request body from --body and --body-file ("-" reads stdin).
platform::Result<std::string> readBody(std::string_view body, std::string_view bodyFile, platform::Reader& in);

// "zelk-cli-" and 32 lower-case hex digits of fresh random bytes.
std::string newIdempotencyKey();

// Escapes each identifier value as a path segment into the template. The
// first identifier whose trimmed value is empty is returned in *missing.
std::string fillPath(std::string_view templ, const std::map<std::string, std::string, std::less<>>& values,
                     std::string* missing);

// Sends one request and prints its outcome; 0 or 1.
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

}  // namespace zelk::ops
