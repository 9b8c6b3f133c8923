// `update --check` against a loopback HTTPS server: latest.txt fetched over
// a fresh TLS connection, compared and reported, as the command does it.
//   - UpdateCheck/cold: the first check in a process, which also opens
//     libcurl (a separate process per sample, so each one is cold);
//   - UpdateCheck/warm: later checks in the same process.
// The target is well under 50 ms per check.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "selfupdate/http.h"
#include "selfupdate/selfupdate_testing.h"
#include "selfupdate/update.h"

namespace {

using namespace tervak;

struct Fixture {
  Fixture() : server(*cert) {
    char tmpl[] = "/tmp/tervak-update-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    ca_file = dir + "/ca.pem";
    std::ofstream(ca_file) << cert->cert_pem;
    server.Set("/downloads/Tervak-MCP/latest.txt", selfupdate::testing::Body("1.0.12\n"));
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // One `update --check`; false when it did not report an update.
  bool Check() {
    std::unique_ptr<selfupdate::HttpClient> client =
        selfupdate::NewCurlClient({.timeout = std::chrono::seconds(10), .ca_file = ca_file});
    selfupdate::Settings s = selfupdate::ProductionSettings(
        platform::Env::Default(), server.Origin() + "/downloads/Tervak-MCP", "", client.get());
    std::ostringstream out;
    std::ostringstream err;  // the keyless build's note
    base::Status st = selfupdate::Update(platform::Env::Default(), "1.0.11", true, out, err, s);
    return st.ok() && out.str() == "Update available: 1.0.11 -> 1.0.12\n";
  }

  base::Result<selfupdate::testing::Certificate> cert = selfupdate::testing::MakeCertificate();
  selfupdate::testing::HttpsServer server;
  std::string dir;
  std::string ca_file;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void Warm(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.Check()) {
    state.SkipWithError("the check failed");
    return;
  }
  for (auto _ : state) {
    if (!f.Check()) state.SkipWithError("the check failed");
  }
}

// Each sample forks before libcurl was ever opened in this process, so the
// child pays for opening it, as the command does.
void Cold(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    int pipefd[2];
    if (pipe(pipefd) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(pipefd[0]);
      auto start = std::chrono::steady_clock::now();
      const bool ok = f.Check();
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!ok) secs = -1;
      (void)!write(pipefd[1], &secs, sizeof secs);
      _exit(0);
    }
    close(pipefd[1]);
    double secs = -1;
    (void)!read(pipefd[0], &secs, sizeof secs);
    close(pipefd[0]);
    int status;
    waitpid(pid, &status, 0);
    if (secs < 0) {
      state.SkipWithError("the check failed");
      return;
    }
    state.SetIterationTime(secs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Cold runs first, while this process has not opened libcurl itself.
  benchmark::RegisterBenchmark("UpdateCheck/cold", Cold)
      ->UseManualTime()
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("UpdateCheck/warm", Warm)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
