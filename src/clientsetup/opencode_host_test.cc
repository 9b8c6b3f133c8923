#include "clientsetup/opencode_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tervak::clientsetup {
namespace {}  // namespace
}  // namespace tervak::clientsetup
