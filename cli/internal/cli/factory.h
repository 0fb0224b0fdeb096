// What every command gets from the process: its streams, its environment
// (variables, clocks, random bytes, files) and the HTTP client its requests
// leave through. The entry point makes one and hands it down; a test makes
// its own with string buffers, a fake Env, a client for that Env and, for
// a command that reads a secret, an input of its own.
#pragma once

#include <memory>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/http.h"
#include "cli/internal/platform/http_trace.h"
#include "cli/internal/platform/writer.h"

namespace zelk::cli {

struct Factory {
  platform::Writer* Out = nullptr;
  platform::Writer* Err = nullptr;
  platform::Env* Env = nullptr;          // shared, not owned
  platform::HttpClient* HTTP = nullptr;  // shared, not owned
  platform::Reader* In = &platform::StandardInput();
  // A client made for this factory alone (the tracing one), kept alive as
  // long as a copy of the factory is; HTTP then points at it.
  std::shared_ptr<platform::HttpClient> OwnedHTTP = nullptr;
};

// The factory of a command run with env: when env's ZELK_DEBUG is "api",
// the HTTP client is one of env's own that traces every exchange on err;
// otherwise it is http, unchanged. Nothing is loaded either way.
inline Factory NewFactory(platform::Writer& out, platform::Writer& err, platform::Env& env,
                          platform::HttpClient& http) {
  Factory f{&out, &err, &env, &http};
  if (platform::TracingRequested(env)) {
    f.OwnedHTTP = platform::NewHttpClient(env, &err);
    f.HTTP = f.OwnedHTTP.get();
  }
  return f;
}

// The process's own environment and HTTP client with the given streams.
inline Factory SystemFactory(platform::Writer& out, platform::Writer& err) {
  return NewFactory(out, err, platform::DefaultEnv(), platform::DefaultHttpClient());
}

}  // namespace zelk::cli
