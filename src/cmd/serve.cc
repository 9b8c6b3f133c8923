#include "cmd/serve.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "base/context.h"
#include "base/strings.h"
#include "bridge/bridge.h"
#include "cmd/run.h"
#include "packagedapp/packagedapp.h"
#include "platform/platform.h"
#include "projects/registry.h"
#include "server/server.h"
#include "stdio/serve.h"

namespace tervak::cmd {
namespace {

constexpr std::string_view kServeUsage =
    "usage: tervak-mcp serve [--integration-id <id> --activation-nonce <nonce> "
    "--package-hash <hash>]";

// Diagnostics of `serve` go to standard error only.
void Warn(const std::string& text) { *StandardIO().err << "tervak-mcp: " << text << std::endl; }

// Creates `path` and its missing parents with the permission `mode`.
base::Status MakeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return base::Error("mkdir: empty path");
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (mkdir(prefix.c_str(), mode) == 0) continue;
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return platform::ErrnoError("mkdir " + prefix, e == EEXIST ? ENOTDIR : e);
  }
  return base::Ok();
}

}  // namespace

base::Result<IntegrationIdentity> ParseIntegrationIdentity(
    const std::vector<std::string>& args) {
  IntegrationIdentity id;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args.size() - i < 2) return base::Error(std::string(kServeUsage));
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    if (name == "--integration-id") {
      id.integration_id = value;
    } else if (name == "--activation-nonce") {
      id.activation_nonce = value;
    } else if (name == "--package-hash") {
      id.package_hash = value;
    } else {
      return base::Error("unknown serve option " + base::Quote(name));
    }
  }
  const int given = !id.integration_id.empty() + !id.activation_nonce.empty() +
                    !id.package_hash.empty();
  if (given != 0 && given != 3) {
    return base::Error(
        "integration ID, activation nonce, and package hash must be supplied together");
  }
  return id;
}

base::Status RunServer(const std::vector<std::string>& args) {
  // A client that goes away must surface as a write error, never as a
  // signal that kills the process mid-call.
  signal(SIGPIPE, SIG_IGN);

  // 1-2. Outside an app package, or warn that we are inside one.
  std::vector<std::string> relaunch_args = {"serve"};
  relaunch_args.insert(relaunch_args.end(), args.begin(), args.end());
  base::Result<packagedapp::Relaunch> relaunch =
      packagedapp::RelaunchOutsidePackage(relaunch_args);
  if (!relaunch.ok()) {
    Warn(relaunch.error().text());
  } else if (relaunch->relaunched) {
    std::exit(relaunch->exit_code);
  }
  if (std::string package = packagedapp::CurrentPackage(); !package.empty()) {
    Warn("running inside app package " + package +
         "; Windows may hide Project Library writes from the plugins");
  }

  // 3-4. The base folder and the services on it.
  ASSIGN_OR_RETURN(std::string base, projects::DefaultBaseDirectory());
  server::Services services;
  services.adapter_registry =
      std::make_shared<const projects::AdapterRegistry>(projects::NewAdapterRegistry());
  services.bridge = std::make_shared<const bridge::Client>(platform::Env::Default(), base);

  // 5-7. The integration identity and the executable it names.
  ASSIGN_OR_RETURN(IntegrationIdentity identity, ParseIntegrationIdentity(args));
  base::Result<std::string> executable = platform::Default().ExecutablePath();
  if (!executable.ok()) {
    return base::Error::Wrap("resolve executable for activation identity", executable.error());
  }
  // The activation recorder joins here once receipts can be written; until
  // then a native integration serves without recording its activation.
  (void)identity;

  // 8. A signal ends serving normally.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ASSIGN_OR_RETURN(std::unique_ptr<stdio::StopOnSignal> stop, stdio::StopOnSignal::Start(ctx));

  // 9. The staging folder; without it staged file input is off.
  const std::string staging = server::StagingDirectory(base);
  if (base::Status st = MakeDirectories(staging, 0700); !st.ok()) {
    Warn("staged JSON input unavailable: " + st.error().text());
  } else {
    services.staging_directory = staging;
  }

  // 10-12. The server over standard input and output, and the outcome.
  std::unique_ptr<mcp::Server> server = server::New(kVersion, services);
  return stdio::ServeStandardStreams(*server, ctx);
}

}  // namespace tervak::cmd
