#include "cmd/serve.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string_view>

#include "approval/approval.h"
#include "base/context.h"
#include "base/strings.h"
#include "bridge/bridge.h"
#include "clientsetup/activation.h"
#include "cmd/memory_policy.h"
#include "cmd/run.h"
#include "packagedapp/packagedapp.h"
#include "platform/base_directory.h"
#include "platform/env.h"
#include "platform/runtime.h"
#include "projectlibrary/store.h"
#include "projects/registry.h"
#include "server/confirmation.h"
#include "server/listed_tools.h"
#include "server/server.h"
#include "stdio/serve.h"

namespace tervak::cmd {
namespace {

constexpr std::string_view kServeUsage =
    "usage: tervak-mcp serve [--integration-id <id> --activation-nonce <nonce> "
    "--package-hash <hash>]";

// Diagnostics of `serve` go to standard error only.
void Warn(std::ostream& err, const std::string& text) {
  err << "tervak-mcp: " << text << std::endl;
}

// The relaunch's view of the system: the environment and the executable
// through the Env; the package facts and the relaunch itself are the
// operating system's.
class EnvSystem final : public packagedapp::System {
 public:
  explicit EnvSystem(platform::Env& env) : env_(env) {}

  std::string CurrentPackage() const override {
    return packagedapp::DefaultSystem().CurrentPackage();
  }
  std::optional<std::string> Getenv(std::string_view name) const override {
    return env_.Getenv(name);
  }
  base::Result<std::string> ExecutablePath() const override { return env_.ExecutablePath(); }
  base::Result<int> RunOutsidePackage(const std::string& path,
                                      const std::vector<std::string>& arguments,
                                      int depth) const override {
    return packagedapp::DefaultSystem().RunOutsidePackage(path, arguments, depth);
  }

 private:
  platform::Env& env_;
};

}  // namespace

base::Result<IntegrationIdentity> ParseIntegrationIdentity(const std::vector<std::string>& args) {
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
  const int given =
      !id.integration_id.empty() + !id.activation_nonce.empty() + !id.package_hash.empty();
  if (given != 0 && given != 3) {
    return base::Error(
        "integration ID, activation nonce, and package hash must be supplied together");
  }
  return id;
}

base::Result<int> RunServer(Invocation& inv) {
  // A client that goes away must surface as a write error, never as a
  // signal that kills the process mid-call.
  platform::IgnoreBrokenPipes();
  SetServeHeapOptions();
  const std::vector<std::string>& args = inv.args;
  const EnvSystem system(inv.env);

  // 1-2. Outside an app package, or warn that we are inside one.
  std::vector<std::string> relaunch_args = {"serve"};
  relaunch_args.insert(relaunch_args.end(), args.begin(), args.end());
  base::Result<packagedapp::Relaunch> relaunch =
      packagedapp::RelaunchOutsidePackage(relaunch_args, system);
  if (!relaunch.ok()) {
    Warn(inv.err, relaunch.error().text());
  } else if (relaunch->relaunched) {
    return relaunch->exit_code;
  }
  if (std::string package = packagedapp::CurrentPackage(system); !package.empty()) {
    Warn(inv.err, "running inside app package " + package +
                      "; Windows may hide Project Library writes from the plugins");
  }

  // 3-4. The base folder and the services on it.
  ASSIGN_OR_RETURN(std::string base, platform::DefaultBaseDirectory(inv.env));
  server::Services services;
  services.adapter_registry =
      std::make_shared<const projects::AdapterRegistry>(projects::NewAdapterRegistry());
  auto bridge_client = std::make_shared<const bridge::Client>(inv.env, base);
  services.bridge = bridge_client;
  // Confirmation states are signed with a key of this process alone; a
  // random source that fails ends start-up rather than a protected call.
  TRY(server::MakeConfirmationStateKey());
  server::UseApprovalStore(
      services, std::make_shared<approval::Store>(inv.env, approval::ApprovalsDirectory(base)));
  // The Project Library, in the folder the plugins read too.
  services.project_library =
      std::make_shared<const projectlibrary::Store>(inv.env, base, services.adapter_registry);

  // 5-7. The integration identity and the executable it names.
  ASSIGN_OR_RETURN(IntegrationIdentity identity, ParseIntegrationIdentity(args));
  base::Result<std::string> executable = inv.env.ExecutablePath();
  if (!executable.ok()) {
    return base::Error::Wrap("resolve executable for activation identity", executable.error());
  }
  // A native integration's serve writes a receipt after each successful
  // call; without an identity nothing is recorded.
  if (!identity.integration_id.empty()) {
    auto recorder = std::make_shared<clientsetup::ActivationRecorder>(
        inv.env, identity.integration_id, identity.activation_nonce, identity.package_hash,
        std::string(kVersion), AbsoluteExecutablePath(*executable));
    services.activation = [recorder] { return recorder->Record(); };
  }

  // 8. A signal ends serving normally.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ASSIGN_OR_RETURN(std::unique_ptr<stdio::StopOnSignal> stop,
                   stdio::StopOnSignal::Start(inv.env, ctx));

  // 9. The staging folder; without it staged file input is off.
  const std::string staging = server::StagingDirectory(base);
  if (base::Status st = inv.env.MakeDirs(staging, 0700); !st.ok()) {
    Warn(inv.err, "staged JSON input unavailable: " + st.error().text());
  } else {
    services.staging_directory = staging;
  }

  // Exchanges that a killed serve left behind would stay forever; clear
  // them before the first request. What cannot be cleared is only a warning.
  for (const base::Error& problem : bridge_client->SweepLeftovers().problems) {
    Warn(inv.err, problem.text());
  }

  // 10-12. The server over standard input and output, and the outcome.
  std::unique_ptr<mcp::Server> server = server::New(kVersion, services);
  server->UseListedToolsText(std::string(server::BuiltListedToolsText()));
  InstallFreedMemoryRelease(*server);
  TRY(stdio::ServeStandardStreams(inv.env, *server, ctx));
  return 0;
}

}  // namespace tervak::cmd
