// What every command gets from the process: its streams, its environment
// (variables, clocks, random bytes, files) and the HTTP client its requests
// leave through. The entry point makes one and hands it down; a test makes
// its own with string buffers, a fake Env, a client for that Env and, for
// a command that reads a secret, an input of its own.
#pragma once

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/http.h"
#include "cli/internal/platform/writer.h"

namespace zelk::cli {

struct Factory {
  platform::Writer* Out = nullptr;
  platform::Writer* Err = nullptr;
  platform::Env* Env = nullptr;          // shared, not owned
  platform::HttpClient* HTTP = nullptr;  // shared, not owned
  platform::Reader* In = &platform::StandardInput();
};

// The process's own environment and HTTP client with the given streams.
inline Factory SystemFactory(platform::Writer& out, platform::Writer& err) {
  return Factory{&out, &err, &platform::DefaultEnv(), &platform::DefaultHttpClient()};
}

}  // namespace zelk::cli
