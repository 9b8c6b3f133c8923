/*
 * Picks the host implementation for each native row and supplies the default package rendering.
 * HostOf switches on the row's native host kind to one of five host objects; kNone falls through
 * to a shared host that holds nothing.
 */
#include "clientsetup/native_host.h"

namespace tervak::clientsetup {
namespace {

// A row that is not native: it has no package templates, and the host
// holds nothing.
class NoHost final : public NativeHost {
 public:
  base::Status Unregister(const HostCall&, const std::string&, const OwnershipJournal&) override {
    return base::Ok();
  }
};

NoHost no_host;

}  // namespace

base::Result<FileDigests> NativeHost::Render(const HostCall& call, const std::string& staging,
                                             OwnershipJournal&, FileDigests* written,
                                             const RecordFiles&) {
  // `record` goes unused here, so the caller records the returned files; the empty argument
  // renders without an activation nonce.
  return clientsetup::Render(call.env, call.adapter.id, staging, call.executable, call.version, "",
                             written);
}

NativeHost& HostOf(const ClientAdapter& adapter) {
  switch (adapter.native.host) {
    case NativeHostKind::kPersonalMarketplace:
      return PersonalMarketplaceHost();
    case NativeHostKind::kClaudePlugin:
      return ClaudePluginHost();
    case NativeHostKind::kGeminiExtension:
      return GeminiExtensionHost();
    case NativeHostKind::kAntigravityPlugin:
      return AntigravityPluginHost();
    case NativeHostKind::kOpenCode:
      return OpenCodeHost();
    case NativeHostKind::kNone:
      break;
  }
  // kNone, and any kind outside the listed cases, gets the shared no_host.
  return no_host;
}

}  // namespace tervak::clientsetup
