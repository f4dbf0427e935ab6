// portwarden: per-customer port-block accounting beside a CGNAT gateway.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/cli.h"
#include "app/signals.h"
#include "config/config.h"
#include "core/logger.h"

namespace portwarden::app {
extern const char kVersion[];
extern const char kBuildTime[];
}  // namespace portwarden::app

int main(int argc, char** argv) {
  using namespace portwarden;

  app::CommandLine cl;
  std::string diag;
  std::vector<std::string> args(argv + 1, argv + argc);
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
    auto cfg = config::Load(*path);
    if (!cfg.ok()) {
      std::fprintf(stderr, "%s: %s\n", path->c_str(), cfg.error().message().c_str());
      return 1;
    }
    std::printf("configuration OK\n");
    return 0;
  }

  core::Logger logger;
  auto level = core::ParseLevel(cl.log_level);
  if (!level.ok()) logger.Fatal("Invalid log level: " + level.error().message());
  logger.SetLevel(*level);

  auto path = config::ValidateConfigPath(cl.config);
  if (!path.ok()) logger.Fatal("Invalid config path: " + path.error().message());

  auto cfg = config::Load(*path);
  if (!cfg.ok()) logger.Fatal("Failed to load configuration: " + cfg.error().message());

  auto application = app::Application::New(*cfg, &logger, app::kVersion, *path, nullptr);
  if (!application.ok()) logger.Fatal("Failed to initialize: " + application.error().message());

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());

  auto signals = app::SignalTask::Subscribe();
  if (!signals.ok()) logger.Fatal("Failed to initialize: " + signals.error().message());
  app::Application* a = application->get();
  (*signals)->Start(&logger, [a] { return a->ReloadConfig(); }, cancel);

  if (core::Error err = a->Run(ctx)) logger.Fatal("Run: " + err.message());
  cancel();
  if (a->ShutdownTimedOut()) {
    // Tasks that outlived the budget are abandoned; leave without running destructors
    // under their feet.
    std::fflush(stdout);
    ::_exit(0);
  }
  return 0;
}
