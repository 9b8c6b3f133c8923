// The registry's client changes and the uninstall preflight.
#include <string>

#include "clientsetup/registry.h"

namespace tervak::clientsetup {

// Placeholders until the client operations land.
OperationOutcome Registry::Add(std::string_view, bool) {
  return {{}, base::Error("clients add is not built yet")};
}
OperationOutcome Registry::Remove(std::string_view) {
  return {{}, base::Error("clients remove is not built yet")};
}
OperationOutcome Registry::Recover(std::string_view) {
  return {{}, base::Error("clients recover is not built yet")};
}
OperationOutcome Registry::ConfirmChatGPTNativeActive() {
  return {{}, base::Error("clients confirm is not built yet")};
}
base::Result<UninstallResult> Registry::Uninstall(
    bool, const std::vector<std::string>&) {
  return base::Error("clients uninstall is not built yet");
}

}  // namespace tervak::clientsetup
