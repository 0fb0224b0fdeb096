// The command line of zelk-gateway: its flags, their syntax (--flag VALUE
// or --flag=VALUE) and its help text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/internal/platform/error.h"
#include "gateway/gateway.h"
#include "gateway/secrets.h"
#include "gateway/server.h"

namespace zelk::gateway {

struct CommandLine {
  ListenAddress listen;   // --listen, default 127.0.0.1:80
  bool listenGiven = false;
  std::string dataPath;   // --data; empty: in memory
  std::string seedPath;   // --seed; empty: none
  bool exportState = false;  // --export
  Keys keys;              // --token, --access-key
  ExchangePolicy exchange;  // --trust-subject-token, --trust-any-subject, --audience
  std::vector<SecretFile> secretFiles;  // --token-file, --access-key-file, --trust-subject-token-file
  bool quiet = false;     // --quiet
  bool openapi = false;   // --openapi
  bool help = false;      // -h, --help
  bool version = false;   // --version
};

// Parses the words after the program name. The error is one line and never
// holds a flag's secret value. The secret files are named, not read (see
// LoadSecrets).
platform::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// Reads "HOST:PORT" ("[::1]:8080" for IPv6; "localhost" is 127.0.0.1).
platform::Result<ListenAddress> ParseListen(std::string_view text);

// The text of zelk-gateway --help.
std::string HelpText();

}  // namespace zelk::gateway
