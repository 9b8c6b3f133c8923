// bench: the machine's Env with the time spent in child processes added
// up, so that a benchmark can report the program's own share.
#ifndef TERVAK_BENCH_TIMING_ENV_H_
#define TERVAK_BENCH_TIMING_ENV_H_

#include <chrono>

#include "platform/env.h"
#include "platform/env_testing.h"

namespace tervak::bench {

class TimingEnv final : public platform::testing::ForwardingEnv {
 public:
  TimingEnv() : ForwardingEnv(platform::Env::Default()) {}

  base::Result<platform::CommandResult> Run(const platform::Command& c) override {
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    base::Result<platform::CommandResult> r = ForwardingEnv::Run(c);
    children_ += std::chrono::steady_clock::now() - start;
    ++runs_;
    return r;
  }

  std::chrono::steady_clock::duration children_{};
  int runs_ = 0;
};

}  // namespace tervak::bench

#endif  // TERVAK_BENCH_TIMING_ENV_H_
