/*
 * Turns the gateway's command-line words into a CommandLine, turns a HOST:PORT text into a
 * ListenAddress, and holds the --help text. ParseCommandLine walks the words once. For each flag
 * it splits off an attached --name=value or takes the next word as the value. It hands --listen
 * values to ParseListen and inline secrets to AddSecret, which fills the keys and the exchange
 * policy in place. Secret files are only recorded by kind and path for later reading. The one
 * conflict between flags is checked after the whole walk, so the order of flags on the line does
 * not matter for it.
 */
#include "gateway/options.h"

#include <arpa/inet.h>

#include <charconv>

namespace zelk::gateway {

namespace {

// Reports whether host is a literal address of the given family. The buffer is sized for an
// in6_addr, so it also holds the smaller IPv4 result, and inet_pton returning 1 is the only
// success.
bool isIp(const std::string& host, int family) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(family, host.c_str(), buf) == 1;
}

}  // namespace

platform::Result<ListenAddress> ParseListen(std::string_view text) {
  // Every refusal shares the "--listen wants HOST:PORT" prefix, with the specific reason in
  // parentheses after the example.
  auto bad = [&](const std::string& why) {
    return platform::Error{"--listen wants HOST:PORT, e.g. 127.0.0.1:8080 (" + why + ")"};
  };
  // The last colon splits host from port, so "[::1]:8080" gives host "[::1]" and port "8080". An
  // unbracketed IPv6 text like "::1:80" splits into host "::1", which the host checks below then
  // refuse.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("no port");
  std::string host(text.substr(0, colon));
  std::string_view portText = text.substr(colon + 1);
  int port = -1;
  // from_chars must consume the whole port text. "80x" stops at x and is refused by the end check,
  // an empty text is refused, and "-1" parses to -1 and is refused by the range check; port 0 is
  // accepted.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return bad("the port must be a number from 0 to 65535");
  }
  ListenAddress a;
  a.port = port;
  // Only a bracketed host may be IPv6, and the brackets are stripped, so the stored host for
  // "[::1]:8080" is "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    a.host = host.substr(1, host.size() - 2);
    if (!isIp(a.host, AF_INET6)) return bad("not an IPv6 address in brackets");
  } else if (host == "localhost") {
    a.host = "127.0.0.1";
  } else if (isIp(host, AF_INET)) {
    a.host = host;
  } else {
    return bad("the host must be an IP address or localhost");
  }
  return a;
}

// Later occurrences of --listen, --data and --seed overwrite earlier ones, while secrets, secret
// files and audiences accumulate in command-line order.
platform::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Help does not stop the walk: the words after it are still parsed, and any error among them
    // is returned instead of the CommandLine.
    if (word == "-h" || word == "--help") {
      cl.help = true;
      continue;
    }
    // Single-dash words other than -h, positional words and a bare "--" are all refused, and the
    // message quotes the word itself.
    if (!word.starts_with("--") || word == "--") {
      return platform::Error{"unexpected argument \"" + word + "\" (see zelk-gateway --help)"};
    }
    std::string name = word.substr(2), value;
    bool joined = false;
    // The name is split at its first '=', so "--access-key=AK2:s2" gives name access-key and value
    // AK2:s2, and a value may itself hold '='. joined records that the value came attached even
    // when it is empty, as in "--token=".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      joined = true;
    }
    // Flags without a value refuse the attached form, including an empty one such as "--quiet=".
    auto flagOnly = [&]() -> platform::Status {
      if (joined) return platform::Error{"--" + name + " takes no value"};
      return std::nullopt;
    };
    if (name == "quiet" || name == "trust-any-subject" || name == "version" || name == "openapi" ||
        name == "export") {
      if (auto e = flagOnly()) return *e;
      if (name == "quiet") cl.quiet = true;
      if (name == "export") cl.exportState = true;
      if (name == "trust-any-subject") cl.exchange.trustAnySubject = true;
      if (name == "version") cl.version = true;
      if (name == "openapi") cl.openapi = true;
      continue;
    }
    // A name matches an inline secret flag or a secret file flag through kSecretForms. Those flags
    // carry the leading "--", which name has already lost, hence the substr(2).
    const SecretForm* secret = nullptr;
    const SecretForm* secretFile = nullptr;
    for (const SecretForm& f : kSecretForms) {
      if (f.flag.substr(2) == name) secret = &f;
      if (f.fileFlag.substr(2) == name) secretFile = &f;
    }
    // The flag is checked as known before a value is taken, so an unknown flag at the end of the
    // line reports itself rather than "needs a value".
    if (name != "listen" && name != "data" && name != "seed" && name != "audience" && !secret && !secretFile) {
      return platform::Error{"unknown flag --" + name + " (see zelk-gateway --help)"};
    }
    // Without '=', the next word is the value whatever it looks like: "--data --quiet" sets
    // dataPath to "--quiet". i is advanced past that word so the loop does not parse it as a flag.
    if (!joined) {
      if (i + 1 >= args.size()) return platform::Error{"--" + name + " needs a value"};
      value = args[++i];
    }
    if (name == "listen") {
      auto a = ParseListen(value);
      if (!a) return a.error();
      cl.listen = *a;
      cl.listenGiven = true;
    } else if (name == "data") {
      if (value.empty()) return platform::Error{"--data needs a file path"};
      cl.dataPath = value;
    } else if (name == "seed") {
      if (value.empty()) return platform::Error{"--seed needs a file path"};
      cl.seedPath = value;
    } else if (secret) {
      // The messages built here name only the flag, never the value. AddSecret is given the flag
      // text for its own messages and fills cl.keys and cl.exchange in place; a returned error
      // ends the parse.
      if (value.empty()) return platform::Error{"--" + name + " must not be empty"};
      if (auto e = AddSecret(secret->kind, value, secret->flag, Secrets{&cl.keys, &cl.exchange})) return *e;
    } else if (secretFile) {
      if (value.empty()) return platform::Error{"--" + name + " needs a file path"};
      // File flags only record kind and path, in command-line order; nothing is opened here.
      cl.secretFiles.push_back(SecretFile{secretFile->kind, value});
    } else if (name == "audience") {
      if (value.empty()) return platform::Error{"--audience must not be empty"};
      cl.exchange.audiences.push_back(value);
    }
  }
  // Checked after the walk, so "--listen X --export" and "--export --listen X" are refused alike.
  // listenGiven is needed because the default address cannot be told apart from an explicit one.
  if (cl.exportState && cl.listenGiven) {
    return platform::Error{"--export writes the state out and serves nothing: it takes no --listen"};
  }
  return cl;
}

// Returned as a raw string literal. The options test requires it to name every flag followed by a
// space, and every secret environment variable.
std::string HelpText() {
  return R"(zelk-gateway: the platform's services on this machine, for zelk to talk to offline

Usage:
  zelk-gateway [--listen HOST:PORT] [--data PATH] [--seed FILE] [--token-file PATH]...
               [--access-key-file PATH]... [--trust-subject-token-file PATH]... [--trust-any-subject]
               [--audience NAME]... [--quiet]
  zelk-gateway --export [--data PATH] [--seed FILE]
  zelk-gateway --openapi | --help | --version

One listener serves the identity, marketplace and device-platform APIs (every
operation of zelk's tables, with generic REST semantics), the token endpoint
/oauth2/token (RFC 8693 token exchange), GET /_gateway/health, POST
/_gateway/reset and its OpenAPI 3.1 description at GET /openapi.json. State
lives in SQLite. Every path names one record: an action or a document write
on an item that does not exist yet creates it, and reads show what the
writes wrote.

Flags:
  --listen HOST:PORT           address to listen on (default 127.0.0.1:80, which the local
                               profiles reach as api.morix.localhost); port 0 picks a free port;
                               only loopback unless another address is named here
  --data PATH                  keep the state in this SQLite file, across restarts
                               (default: in memory, gone when the gateway stops)
  --seed FILE                  load records at start from FILE, a JSON object of record paths as
                               zelk sends them to records ({"/quota/v1/plans/basic": {"name":
                               "basic"}}); records that exist already are left as they are
  --export                     write the state (the data file's, after --seed) to the standard
                               output in the format of --seed, and exit
  --token-file PATH            accept the bearer tokens of this file (repeatable)
  --access-key-file PATH       accept ZELK-HMAC-SHA256 signatures made with the access keys of
                               this file, one ID:SECRET a line (repeatable)
  --trust-subject-token-file PATH
                               exchange the subject tokens of this file at /oauth2/token (repeatable)
  --token TOKEN, --access-key ID:SECRET, --trust-subject-token TOKEN
                               the same, one secret on the command line (repeatable): other users
                               of this machine can read it in the process list
  --trust-any-subject          exchange any non-empty subject token
  --audience NAME              exchange only for this audience (repeatable; default: any)
  --quiet                      no log line per request on the error stream
  --openapi                    print the OpenAPI 3.1 description of what the gateway serves and exit
  --version                    print the version and exit
  -h, --help                   print this help and exit

Secret files: one entry a line (LF or CR LF), blanks around it dropped; blank lines
and lines starting with # skipped; at most 1 MiB; a pipe will do. A file that its group
or others may read is used with a warning. Every form adds to the others.

Environment:
  ZELK_GATEWAY_TOKENS, ZELK_GATEWAY_ACCESS_KEYS, ZELK_GATEWAY_TRUSTED_SUBJECT_TOKENS
                               more bearer tokens, access keys (ID:SECRET) and trusted subject
                               tokens, separated by white space
  ZELK_TARNEL_SCOPE, ZELK_PELLOMIRE_SCOPE
                               the service names that signatures must carry in their scope,
                               as for zelk (defaults tarnel and drovanect)

Example:
  (umask 077; echo dev-token > gateway-tokens)
  zelk-gateway --listen 127.0.0.1:8080 --token-file gateway-tokens &
  zelk auth login --name dev --profile local --token - < gateway-tokens
  zelk org create --auth dev --body '{"name": "acme"}' --api-base-url http://127.0.0.1:8080
  zelk-gateway --export --data gw.db > fixture.json   # later: zelk-gateway --seed fixture.json
)";
}

}  // namespace zelk::gateway
