// cmd: the `update` command and the hidden `_complete-update` that
// finishes a deferred replacement.
#ifndef TERVAK_CMD_UPDATE_H_
#define TERVAK_CMD_UPDATE_H_

#include <functional>

#include "base/result.h"
#include "cmd/invocation.h"
#include "platform/env.h"
#include "selfupdate/complete.h"
#include "selfupdate/update.h"

namespace tervak::cmd {

// The download address and release signing key this binary was built
// with (the TERVAK_UPDATE_BASE_URL and TERVAK_UPDATE_PUBLIC_KEY cache
// settings); the key may be empty, and then every install fails closed.
std::string_view UpdateBaseURL();
std::string_view UpdatePublicKey();

// The update's settings for one run; `client` lives as long as the run.
using UpdateSettings =
    std::function<selfupdate::Settings(platform::Env& env, selfupdate::HttpClient* client)>;

// `tervak-mcp update [--check]` on the given settings (the production
// ones when empty) and a client made by `make_client` (the build's own,
// selfupdate::NewSystemClient, when empty). Error for other words: "usage: tervak-mcp update
// [--check]"; the procedure's errors otherwise (selfupdate::Update).
Handler UpdateCommand(UpdateSettings settings = {},
                      std::function<std::unique_ptr<selfupdate::HttpClient>()> make_client = {});

// `tervak-mcp _complete-update <pid> <staged> <installed>`
// (selfupdate::Complete with `options`).
Handler CompleteUpdateCommand(selfupdate::CompleteOptions options = {});

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_UPDATE_H_
