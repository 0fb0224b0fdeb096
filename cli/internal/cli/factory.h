// What every command gets from the process: its streams, its environment
// (variables, clocks, random bytes, files) and the HTTP client its requests
// leave through. The entry point makes one and hands it down; a test makes
// its own with string buffers, a fake Env, a client for that Env and an
// input of its own. Every part is required: nothing below the entry point
// falls back on the process's own.
#pragma once

#include <memory>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/http.h"
#include "cli/internal/platform/http_trace.h"
#include "cli/internal/platform/writer.h"

namespace zelk::cli {

struct Factory {
  platform::Writer& Out;
  platform::Writer& Err;
  platform::Env& Env;          // shared, not owned
  platform::HttpClient& HTTP;  // shared, not owned
  platform::Reader& In;        // what a command reads as its standard input
  // A client made for this factory alone (the tracing one), kept alive as
  // long as a copy of the factory is; HTTP then refers to it.
  std::shared_ptr<platform::HttpClient> OwnedHTTP = nullptr;
};

// The factory of a command run with env: when env's ZELK_DEBUG is "api",
// the HTTP client is one of env's own that traces every exchange on err;
// otherwise it is http, unchanged. Nothing is loaded either way.
inline Factory NewFactory(platform::Writer& out, platform::Writer& err, platform::Env& env, platform::HttpClient& http,
                          platform::Reader& in) {
  std::shared_ptr<platform::HttpClient> tracing;
  if (platform::TracingRequested(env)) tracing = platform::NewHttpClient(env, &err);
  return Factory{out, err, env, tracing ? *tracing : http, in, tracing};
}

}  // namespace zelk::cli
