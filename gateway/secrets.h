// The gateway's secrets given without the command line, where every user
// of the machine can read them (ps, /proc/PID/cmdline): a file of one entry
// a line for each secret flag, and an environment variable for each. All
// forms add up, with the flags too.
//
//   flag                   file form                    variable
//   --token                --token-file PATH            ZELK_GATEWAY_TOKENS
//   --access-key           --access-key-file PATH       ZELK_GATEWAY_ACCESS_KEYS
//   --trust-subject-token  --trust-subject-token-file   ZELK_GATEWAY_TRUSTED_SUBJECT_TOKENS
//
// A secret file holds one entry a line, lines ending in LF or CR LF (a
// UTF-8 byte-order mark at its start is skipped); blanks and tabs around an
// entry are dropped; blank lines and lines whose first other character is
// "#" are skipped. It is read up to 1 MiB, may be a pipe (a process
// substitution, /dev/stdin) and must hold at least one entry. A file
// readable by its group or by others is used, with a warning. A variable
// holds entries separated by white space (blanks, tabs, line feeds); an
// empty one holds none. An access key entry is ID:SECRET, split at the
// first colon. An entry holding a control character is refused.
//
// Every error is one line naming the flag or variable, the file and the
// line or entry number; never an entry's text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/error.h"
#include "gateway/auth.h"
#include "gateway/token.h"

namespace zelk::gateway {

enum class SecretKind { kToken, kAccessKey, kTrustedSubject };

// The three forms of one kind of secret.
struct SecretForm {
  SecretKind kind;
  std::string_view flag;      // "--token"
  std::string_view fileFlag;  // "--token-file"
  std::string_view variable;  // "ZELK_GATEWAY_TOKENS"
};

inline constexpr SecretForm kSecretForms[] = {
    {SecretKind::kToken, "--token", "--token-file", "ZELK_GATEWAY_TOKENS"},
    {SecretKind::kAccessKey, "--access-key", "--access-key-file", "ZELK_GATEWAY_ACCESS_KEYS"},
    {SecretKind::kTrustedSubject, "--trust-subject-token", "--trust-subject-token-file",
     "ZELK_GATEWAY_TRUSTED_SUBJECT_TOKENS"},
};

const SecretForm& FormOf(SecretKind kind);

// The largest secret file read.
inline constexpr size_t kMaxSecretFileBytes = 1024 * 1024;

// A --*-file flag as given: read by LoadSecrets.
struct SecretFile {
  SecretKind kind;
  std::string path;
};

// Where the gateway's secrets end up.
struct Secrets {
  Keys* keys;
  ExchangePolicy* exchange;
};

// "ID:SECRET" split at its first colon; nullopt unless both are non-empty.
std::optional<std::pair<std::string, std::string>> SplitAccessKey(std::string_view entry);

// Adds one entry of the kind; the error (for an access key that is not
// ID:SECRET) is "<where> is not ID:SECRET, both non-empty".
platform::Status AddSecret(SecretKind kind, std::string_view entry, std::string_view where, Secrets into);

// One entry of a secret file, with the number of its line (from 1).
struct SecretLine {
  size_t line = 0;
  std::string text;
};

// The entries of a secret file's text, in order.
std::vector<SecretLine> SecretFileEntries(std::string_view text);

// The entries of a variable's value: the words between white space.
std::vector<std::string> SecretVariableEntries(std::string_view value);

// Reads the files, then the variables of env, adding their entries to
// into. Each file readable by its group or others adds a line to
// *warnings.
platform::Status LoadSecrets(const std::vector<SecretFile>& files, const platform::Env& env, Secrets into,
                             std::vector<std::string>* warnings);

}  // namespace zelk::gateway
