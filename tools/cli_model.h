// The command-line surface of zelk as data, read from the program's own
// structures: the registry built exactly as the entry point builds it, the
// tier groups and their operation tables (cli/cmd/zelk/extensions.h), the flag
// set the engine defines for each operation (ops::OperationFlags), the
// global-flag table, the root help's rows and the help texts of the
// foundation commands. The manual page and the shell completions are
// generated from this model at build time, so they cannot drift from the
// program. Anything the model cannot read in the shape it expects stops the
// generator with a message, which fails the build.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "cli/internal/config/profile.h"

namespace zelk::tools {

// What a flag's value is, as far as completion is concerned.
enum class ValueKind {
  kSwitch,       // no value (--json)
  kFree,         // any text; nothing to offer
  kProfiles,     // a built-in profile name
  kCredentials,  // a stored credential name
  kFiles,        // a path
  kChoices,      // one of choices
};

struct Flag {
  std::string name;         // without the leading dashes
  std::string placeholder;  // how help shows the value: "NAME", "<id>", ""
  ValueKind kind = ValueKind::kFree;
  std::vector<std::string> choices;
  std::string help;  // one line, may be empty
};

// One row of an operation table, with the flags the engine defines for it.
struct Operation {
  std::string verb;
  std::string method;
  std::string path;
  std::string help;
  std::string synopsis;  // as the group help prints it, e.g. " --thing <id>"
  std::vector<Flag> flags;
};

struct Resource {
  std::string word;
  std::vector<Operation> ops;
};

// A tier command group: either flat (ops) or two-level (resources).
struct Group {
  std::string name;
  std::vector<std::string> aliases;
  std::string help;
  std::vector<Operation> ops;
  std::vector<Resource> resources;
  bool twoLevel() const { return !resources.empty(); }
};

// A node of the foundation command tree (configure, auth login, ...).
struct Command {
  std::string word;
  std::string help;                  // from the root help; may be empty
  std::vector<std::string> usage;    // usage lines from the help texts, without the indent
  std::vector<Flag> flags;           // flags named in the usage lines
  std::vector<Command> children;     // subcommands
  ValueKind positional = ValueKind::kSwitch;  // kSwitch: no positional word
  std::string positionalName;        // e.g. "NAME"
};

struct Model {
  std::string version;  // "v0.1.4"
  std::string rootHelp;
  std::string usageLine;                  // "zelk [--json] <command> [arguments]"
  std::vector<Command> foundation;        // in root-help order
  std::vector<Flag> globalFlags;          // framework flags, in root-help order, then the unlisted ones
  std::vector<Flag> outputFlags;          // --json, --output json
  std::vector<Group> groups;              // sorted by name, as the root help lists them
  std::vector<config::Profile> profiles;  // sorted by name
  std::string configureHelp, authHelp, stsHelp;
};

class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the model from the program; throws ModelError when something is not
// in the expected shape.
Model BuildModel();

// Walks the foundation tree: the node at the given path, or nullptr.
const Command* FindCommand(const std::vector<Command>& roots, const std::vector<std::string>& path);

}  // namespace zelk::tools
