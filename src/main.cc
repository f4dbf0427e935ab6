// portwarden: per-customer port-block accounting beside a CGNAT gateway.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/cli.h"
#include "client/commands.h"
#include "app/signals.h"
#include "config/config.h"
#include "core/logger.h"
#include "http/server.h"

namespace portwarden::app {
extern const char kVersion[];
extern const char kBuildTime[];
}  // namespace portwarden::app

namespace {

// The daemon's logger while it serves, for the terminate handler: what it queued
// goes out before the process ends.
std::atomic<portwarden::core::Logger*> g_logger{nullptr};

// An exception that escapes a thread (a thread or allocation that start-up could not
// get, on one of the daemon's own threads) ends the process with a fatal line and
// status 1 like any other fatal error. No allocation here: memory may be what ran out.
[[noreturn]] void OnTerminate() {
  const char* what = "unknown exception";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  } else {
    std::abort();  // not an exception: a broken invariant, worth its core dump
  }
  char when[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (gmtime_r(&now, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (portwarden::core::Logger* logger = g_logger.load()) {
    // The lines queued before this one, then this one, a few seconds at most.
    logger->Flush(portwarden::core::Logger::kExitFlush);
  }
  char line[512];
  int n = std::snprintf(line, sizeof line, "time=\"%s\" level=fatal msg=\"Fatal error: %s\"\n", when, what);
  if (n > 0) (void)!::write(STDERR_FILENO, line, std::min(static_cast<size_t>(n), sizeof line - 1));
  ::_exit(1);
}

int Serve(const portwarden::app::CommandLine& cl, portwarden::core::Logger& logger);

// The configuration at `path`, and what it loads with but probably not as meant.
portwarden::core::Result<portwarden::config::ConfigPtr> LoadConfig(const std::string& path,
                                                                   std::vector<std::string>& warnings) {
  auto text = portwarden::config::ReadFile(path);
  if (!text.ok()) return text.error();
  auto cfg = portwarden::config::LoadFromString(*text);
  if (cfg.ok()) warnings = portwarden::config::Warnings(*text);
  return cfg;
}

int Main(int argc, char** argv) {
  using namespace portwarden;

  app::CommandLine cl;
  std::string diag;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The operator's commands (top, customer, lookup) talk to a running daemon.
  if (client::IsClientCommand(args)) return client::RunClientCommand(args);
  switch (app::ParseCommandLine(args, cl, diag)) {
    case app::ParseOutcome::kHelp:
      std::fputs(diag.c_str(), stderr);
      return 0;
    case app::ParseOutcome::kError:
      std::fputs(diag.c_str(), stderr);
      return 2;
    case app::ParseOutcome::kRun:
      break;
  }

  if (cl.version) {
    std::printf("portwarden version %s (built %s)\n", app::kVersion, app::kBuildTime);
    return 0;
  }

  if (cl.check_config) {
    // What start-up and a reload would refuse, and nothing else: no socket, no store,
    // no log line. Operators (and the unit's ExecReload) run it before a reload.
    auto path = config::ValidateConfigPath(cl.config);
    if (!path.ok()) {
      std::fprintf(stderr, "Invalid config path: %s\n", path.error().message().c_str());
      return 1;
    }
    std::vector<std::string> warnings;
    auto cfg = LoadConfig(*path, warnings);
    if (!cfg.ok()) {
      std::fprintf(stderr, "%s: %s\n", path->c_str(), cfg.error().message().c_str());
      return 1;
    }
    for (const auto& w : warnings) std::fprintf(stderr, "%s: warning: %s\n", path->c_str(), w.c_str());
    if ((*cfg)->tls.enabled) {
      if (core::Error err = http::CheckTLSFiles((*cfg)->tls.cert_file, (*cfg)->tls.key_file)) {
        std::fprintf(stderr, "%s: %s\n", path->c_str(), err.message().c_str());
        return 1;
      }
    }
    std::printf("configuration OK\n");
    return 0;
  }

  // A log reader that goes away costs the log, not the daemon: writes to it fail
  // with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  core::Logger logger;
  g_logger = &logger;
  struct Forget {
    ~Forget() { g_logger = nullptr; }
  } forget;
  // What start-up cannot get (a thread, memory) ends it with a line that says so and
  // status 1, not an abort.
  try {
    return Serve(cl, logger);
  } catch (const std::exception& e) {
    logger.Fatal(std::string("Failed to start: ") + e.what());
  }
  return 1;
}

int Serve(const portwarden::app::CommandLine& cl, portwarden::core::Logger& logger) {
  using namespace portwarden;
  auto level = core::ParseLevel(cl.log_level);
  if (!level.ok()) logger.Fatal("Invalid log level: " + level.error().message());
  logger.SetLevel(*level);

  auto path = config::ValidateConfigPath(cl.config);
  if (!path.ok()) logger.Fatal("Invalid config path: " + path.error().message());

  std::vector<std::string> warnings;
  auto cfg = LoadConfig(*path, warnings);
  if (!cfg.ok()) logger.Fatal("Failed to load configuration: " + cfg.error().message());
  for (const auto& w : warnings) logger.Warn("Configuration: " + w);

  auto application = app::Application::New(*cfg, &logger, app::kVersion, *path, nullptr);
  if (!application.ok()) logger.Fatal("Failed to initialize: " + application.error().message());

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());

  auto signals = app::SignalTask::Subscribe();
  if (!signals.ok()) logger.Fatal("Failed to initialize: " + signals.error().message());
  app::Application* a = application->get();
  (*signals)->Start(
      &logger, [a] { return a->ReloadConfig(); }, cancel);

  if (core::Error err = a->Run(ctx)) logger.Fatal("Run: " + err.message());
  cancel();
  if (a->ShutdownTimedOut()) {
    // Tasks that outlived the budget are abandoned; leave without running destructors
    // under their feet.
    std::fflush(stdout);
    logger.Flush(core::Logger::kExitFlush);
    ::_exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(OnTerminate);
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    portwarden::core::Logger logger;
    logger.Fatal(std::string("Failed to start: ") + e.what());
  }
  return 1;
}
