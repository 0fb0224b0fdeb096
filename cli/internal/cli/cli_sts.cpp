// The sts command: trades an external OIDC token for a platform access
// token at the selected profile's API gateway.
#include <chrono>

#include "cli/internal/auth/token_exchange.h"
#include "cli/internal/cli/cli.h"
#include "cli/internal/config/profile.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/retry.h"
#include "cli/internal/platform/text.h"

namespace zelk::cli {

namespace {

// Default deadline for one exchange, which runSTS passes in; a timeout in the request policy from
// the environment takes its place.
constexpr std::chrono::seconds kExchangeTimeout{30};

// STSHelp returns this same text, and it is what every help request prints.
constexpr std::string_view kSTSHelp =
    "ZELK Morix STS\n"
    "\n"
    "Usage:\n"
    "  zelk sts exchange-token --profile NAME --subject-token-file FILE --audience AUDIENCE\n"
    "  zelk sts exchange-token --profile NAME --subject-token TOKEN --audience AUDIENCE\n"
    "\n"
    "The subject token must be an external OIDC JWT whose audience is morix-token-exchange.\n"
    "\n";

// Help asked for is the command's result: one that cannot be written is a
// failure, as for every other result.
int writeSTSHelp(Writer& out, Writer& err) { return platform::WriteResult(out, err, "zelk sts", kSTSHelp); }

}  // namespace

std::string_view STSHelp() { return kSTSHelp; }

// Checks run in a fixed order: help, subcommand, stray arguments, request policy, profile, then
// the subject token read. Only after all of them does anything go out over HTTP. Usage problems
// return 2, and a failed exchange or an unwritable result returns 1. The timeout parameter lets
// callers such as tests use a shorter deadline than runSTS does.
int runSTSWithTimeout(const Args& rest, Writer& out, Writer& err, bool json, platform::HttpClient& http,
                      platform::Env& env, std::chrono::steady_clock::duration timeout, Reader& in) {
  // Only the first word is looked at, so "help exchange-token" also prints help.
  if (rest.empty() || rest[0] == "-h" || rest[0] == "help" || rest[0] == "--help") return writeSTSHelp(out, err);
  // The match is exact and case-sensitive, and flags placed before the subcommand land here as an
  // unknown subcommand.
  if (rest[0] != "exchange-token") {
    err.Write("zelk sts: unknown subcommand " + platform::Quote(rest[0]) + "\n");
    return 2;
  }
  const std::string prefix = "zelk sts exchange-token: ";
  // Single-dash words such as "-h" stay positional, so after the subcommand they are rejected as
  // unexpected arguments.
  ParsedFlags parsed = parseFlags(Args(rest.begin() + 1, rest.end()));
  if (!parsed.positional.empty()) {
    err.Write(prefix + "unexpected argument " + platform::Quote(parsed.positional.front()) + "\n");
    return 2;
  }
  // A bad request policy in the environment counts as a usage error, as a bad flag does.
  auto requests = platform::RequestPolicyFromEnv(env);
  if (!requests) {
    err.Write(prefix + requests.error().message + "\n");
    return 2;
  }
  // ZELK_PROFILE is the default of --profile, trimmed as the flag is.
  std::string defaultProfile(platform::TrimSpace(env.Value(config::kProfileVariable)));
  // An empty or all-space variable falls back to the built-in profile.
  if (defaultProfile.empty()) defaultProfile = "prod-intl";
  // optionDefault trims the flag and uses the default when the flag is blank, so " local " selects
  // "local".
  auto profile = config::LookupProfile(optionDefault(parsed.flags, "profile", defaultProfile));
  if (!profile) {
    err.Write(prefix + profile.error().message + "\n");
    return 2;
  }
  // Read where the exchange takes it up, before its deadline starts.
  if (!readSecretFromInput(parsed.flags, "subject-token", in, "zelk sts exchange-token", err)) return 2;

  // The deadline is env.Monotonic() plus the policy timeout if one is set, otherwise the timeout
  // argument. The deadline starts only here, after any stdin read.
  const platform::Context ctx = platform::Context::Background()
                                    .WithTimeout(env.Monotonic(), requests->timeout.value_or(timeout))
                                    .WithAttempts(requests->attempts);
  // Flag values go in as given. A missing subject token or audience is reported by ExchangeToken
  // before anything is sent.
  auth::TokenExchangeRequest req;
  req.BaseURL = profile->APIBaseURL;
  req.SubjectToken = flagValue(parsed.flags, "subject-token");
  req.SubjectTokenFile = flagValue(parsed.flags, "subject-token-file");
  req.Audience = flagValue(parsed.flags, "audience");

  auto result = auth::ExchangeToken(ctx, http, req);
  if (!result) {
    err.Write(prefix + result.message() + "\n");
    return 1;
  }
  const auth::TokenExchangeResponse& r = *result;
  // access_token is always written. The other keys are written only when non-empty or non-zero, so
  // an expires_in of 0 or an empty scope is left out.
  if (json) {
    platform::JsonWriter w;
    w.BeginObject().Key("access_token").String(r.AccessToken);
    if (!r.IssuedTokenType.empty()) w.Key("issued_token_type").String(r.IssuedTokenType);
    if (!r.TokenType.empty()) w.Key("token_type").String(r.TokenType);
    if (r.ExpiresIn != 0) w.Key("expires_in").Int(r.ExpiresIn);
    if (!r.Scope.empty()) w.Key("scope").String(r.Scope);
    w.EndObject();
    return writeJSON(out, w);
  }
  // On a write failure WriteResult reports "write output: ..." under the command name and returns
  // 1, even though the exchange itself succeeded.
  return platform::WriteResult(out, err, "zelk sts exchange-token", r.AccessToken + "\n");
}

int runSTS(const Args& rest, Writer& out, Writer& err, bool json, platform::HttpClient& http, platform::Env& env,
           Reader& in) {
  return runSTSWithTimeout(rest, out, err, json, http, env, kExchangeTimeout, in);
}

}  // namespace zelk::cli
