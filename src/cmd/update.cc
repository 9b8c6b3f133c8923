/*
 * Builds the handlers of `update` and `_complete-update`; the release address and signing key come
 * from build-time macros, and the build stops when either is undefined.
 */
#include "cmd/update.h"

#include "cmd/run.h"

#ifndef TERVAK_UPDATE_BASE_URL
#error "TERVAK_UPDATE_BASE_URL is set by the build"
#endif
#ifndef TERVAK_UPDATE_PUBLIC_KEY
#error "TERVAK_UPDATE_PUBLIC_KEY is set by the build"
#endif

namespace tervak::cmd {

std::string_view UpdateBaseURL() { return TERVAK_UPDATE_BASE_URL; }
std::string_view UpdatePublicKey() { return TERVAK_UPDATE_PUBLIC_KEY; }

Handler UpdateCommand(UpdateSettings settings,
                      std::function<std::unique_ptr<selfupdate::HttpClient>()> make_client) {
  return [settings = std::move(settings),
          make_client = std::move(make_client)](Invocation& inv) -> base::Result<int> {
    bool check_only = false;
    // Only a lone "--check" is accepted; "--check --check" or any other word gives the usage error
    // before a client exists.
    if (inv.args.size() == 1 && inv.args[0] == "--check") {
      check_only = true;
    } else if (!inv.args.empty()) {
      return base::Error("usage: tervak-mcp update [--check]");
    }
    // Made here, so only this command ever opens the HTTP library.
    std::unique_ptr<selfupdate::HttpClient> client =
        make_client ? make_client() : selfupdate::NewSystemClient();
    // The settings get the raw client pointer; `client` is declared first, so it outlives `s`
    // until the run returns.
    selfupdate::Settings s =
        settings ? settings(inv.env, client.get())
                 : selfupdate::ProductionSettings(inv.env, std::string(UpdateBaseURL()),
                                                  std::string(UpdatePublicKey()), client.get());
    TRY(selfupdate::Update(inv.env, kVersion, check_only, inv.out, inv.err, s));
    return 0;
  };
}

Handler CompleteUpdateCommand(selfupdate::CompleteOptions options) {
  return [options](Invocation& inv) -> base::Result<int> {
    // The arguments go to Complete unchecked.
    TRY(selfupdate::Complete(inv.env, inv.args, options));
    return 0;
  };
}

}  // namespace tervak::cmd
