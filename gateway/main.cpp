// zelk-gateway: the platform's services on this machine, so that every zelk
// command can be tried offline. Runs until SIGINT or SIGTERM.
//
// Exit status: 0 after a signal, for --help, --version and --openapi, and
// after --export; 1 when the data file or the seed is refused or the address
// cannot be bound; 2 for a usage error (a secret file that cannot be read or
// holds a malformed entry among them).
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/process.h"
#include "cli/internal/platform/writer.h"
#include "cli/internal/version/version.h"
#include "gateway/gateway.h"
#include "gateway/openapi.h"
#include "gateway/options.h"
#include "gateway/secrets.h"
#include "gateway/seed.h"
#include "gateway/server.h"
#include "gateway/store.h"

namespace {

// One line on the error stream, in one write.
void say(const std::string& text) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  zelk::platform::FdWriter(STDERR_FILENO).Write("zelk-gateway: " + text + "\n");
}

void print(const std::string& text) { zelk::platform::FdWriter(STDOUT_FILENO).Write(text); }

}  // namespace

int main(int argc, char** argv) {
  using namespace zelk::gateway;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = ParseCommandLine(args);
  if (!cl) {
    say(cl.error().message);
    return 2;
  }
  if (cl->help) {
    print(HelpText());
    return 0;
  }
  if (cl->version) {
    print(std::string("zelk-gateway ") + zelk::version::Version + " (" + zelk::version::Commit + ")\n");
    return 0;
  }
  if (cl->openapi) {
    const RouteTable routes = RouteTable::FromCatalog();
    print(OpenApiDocument(routes, ScopeServices::Read(zelk::platform::DefaultEnv(), routes)));
    return 0;
  }
  std::vector<std::string> warnings;
  if (auto e = LoadSecrets(cl->secretFiles, zelk::platform::DefaultEnv(), Secrets{&cl->keys, &cl->exchange},
                           &warnings)) {
    say(e->message);
    return 2;
  }
  for (const std::string& w : warnings) say(w);

  // An export reads a data file; it does not make one.
  struct stat st {};
  if (cl->exportState && !cl->dataPath.empty() && ::stat(cl->dataPath.c_str(), &st) != 0) {
    say("data file " + cl->dataPath + " does not exist: there is nothing to export");
    return 1;
  }

  // Every connection is a descriptor: the soft limit is raised to the hard
  // one, and the listener keeps its connections below it.
  zelk::platform::RaiseDescriptorLimit();
  auto store = Store::Open(cl->dataPath);
  if (!store) {
    say(store.error().message);
    return 1;
  }
  std::string where = (*store)->where();
  // The one place the gateway takes the process's environment and clock.
  RouteTable routes = RouteTable::FromCatalog();
  Config config;
  config.keys = cl->keys;
  config.exchange = cl->exchange;
  config.clock = SystemClock;
  config.scopes = ScopeServices::Read(zelk::platform::DefaultEnv(), routes);
  Gateway gateway(std::move(config), std::move(*store), std::move(routes));
  if (!cl->seedPath.empty()) {
    auto records = ReadSeedFile(cl->seedPath, gateway.routes(), SystemClock());
    if (!records) {
      say(records.error().message);
      return 1;
    }
    auto seeded = gateway.Seed(std::move(*records));
    if (!seeded) {
      say(seeded.error().message);
      return 1;
    }
    if (!cl->exportState) {
      say("seed " + cl->seedPath + ": " + std::to_string(seeded->loaded) + " records loaded, " +
          std::to_string(seeded->kept) + " left as they were");
    }
  }
  if (cl->exportState) {
    try {
      print(ExportState(gateway.store()));
    } catch (const StoreError& e) {
      say("cannot read data file " + where + ": " + e.what());
      return 1;
    }
    return 0;
  }

  // The signals that stop the gateway are taken by this thread alone: the
  // server's threads, started below, inherit the blocked set.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  LogSink log;
  if (!cl->quiet) log = [](std::string_view line) { say(std::string(line)); };
  auto server = Server::Start(gateway, cl->listen, log);
  if (!server) {
    say(server.error().message);
    return 1;
  }
  if (!cl->listen.IsLoopback()) {
    say("warning: listening on " + cl->listen.Text() + ", which other machines may reach");
  }
  say("listening on " + (*server)->BaseUrl() + ", state " + (where == "memory" ? "in memory" : "in " + where));
  if (cl->keys.tokens.empty() && cl->keys.accessKeys.empty() && cl->exchange.trustedSubjects.empty() &&
      !cl->exchange.trustAnySubject) {
    say("no --token, --access-key or trusted subject token given (nor their files or variables): every service "
        "request will be refused");
  }

  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop();
  say("stopped");
  return 0;
}
