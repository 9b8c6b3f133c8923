// tervak-fakeplugin: runs fake plugin instances beside a running `serve`,
// in the bridge folder under TERVAK_MCP_APP_DATA (or the user
// configuration folder), until interrupted.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fakeplugin/fakeplugin.h"
#include "platform/base_directory.h"

namespace {

using tervak::fakeplugin::Config;
using tervak::fakeplugin::FakePlugin;
using tervak::fakeplugin::Fault;

// Options after an --instance apply to that instance, so several instances can be configured in
// one command.
constexpr char kUsage[] =
    "usage: tervak-fakeplugin --instance PRODUCT:ID [options] [--instance ...]\n"
    "options apply to the instance named before them:\n"
    "  --display-name NAME   name shown for the instance\n"
    "  --document FILE       the instance's document (default: the product's example)\n"
    "  --revision N          its starting revision (default 1)\n"
    "  --read-only REASON    refuse writes with this reason\n"
    "  --lease-ms N          presence lease (default 15000)\n"
    "  --concurrent          answer requests concurrently\n"
    "  --fault OP:SPEC       inject a fault for OP (\"*\" for every operation); SPEC is a\n"
    "                        comma-separated list of delay=MS, silent, refuse, code=CODE,\n"
    "                        message=TEXT, mismatch=FIELD, oversized, malformed,\n"
    "                        perform, times=N, skip=N\n"
    "  --output-profile ID   add a custom output profile (Pulvo)\n"
    "  --active-profile ID   the active output profile (Pulvo)\n";

// Succeeds only if the whole string is a number: "12x" and "" fail, and from_chars accepts a
// leading minus but not a plus or spaces.
bool ParseInt(const std::string& s, long long* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads comma-separated items, each a bare flag or key=value. A bad number for delay, times or
// skip falls through to the error. code and message also set refuse, and an empty spec gives a
// default Fault.
bool ParseFault(const std::string& spec, Fault* f, std::string* error) {
  std::stringstream ss(spec);
  std::string item;
  while (std::getline(ss, item, ',')) {
    std::string key = item, value;
    if (size_t eq = item.find('='); eq != std::string::npos) {
      key = item.substr(0, eq);
      value = item.substr(eq + 1);
    }
    long long n = 0;
    if (key == "delay" && ParseInt(value, &n)) {
      f->delay = std::chrono::milliseconds(n);
    } else if (key == "times" && ParseInt(value, &n)) {
      f->times = static_cast<int>(n);
    } else if (key == "skip" && ParseInt(value, &n)) {
      f->skip = static_cast<int>(n);
    } else if (key == "silent") {
      f->silent = true;
    } else if (key == "refuse") {
      f->refuse = true;
    } else if (key == "code") {
      f->refuse = true;
      f->code = value;
    } else if (key == "message") {
      f->refuse = true;
      f->message = value;
    } else if (key == "mismatch") {
      f->mismatch = value;
    } else if (key == "oversized") {
      f->oversized = true;
    } else if (key == "malformed") {
      f->malformed = true;
    } else if (key == "perform") {
      f->perform = true;
    } else {
      *error = "bad fault item \"" + item + "\"";
      return false;
    }
  }
  return true;
}

// One per --instance, holding its config and faults in the order they were given.
struct Spec {
  Config config;
  std::vector<std::pair<std::string, Fault>> faults;
};

// Exit status 2 marks usage errors and also failures to start an instance.
int Fail(const std::string& message) {
  std::cerr << "tervak-fakeplugin: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Resolved before parsing so every instance config gets the same bridge folder.
  auto base = tervak::platform::DefaultBaseDirectory(tervak::platform::Env::Default());
  if (!base.ok()) return Fail(base.error().text());

  std::vector<Spec> specs;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // The only flag without a value, so it is handled before the value check.
    if (flag == "--concurrent") {
      if (specs.empty()) return Fail("--concurrent before --instance");
      specs.back().config.concurrent = true;
      continue;
    }
    // Every other flag takes the next argument as its value, even one that starts with "--".
    if (i + 1 >= argc) return Fail(flag + " needs a value");
    std::string value = argv[++i];
    if (flag == "--instance") {
      size_t colon = value.find(':');
      if (colon == std::string::npos) return Fail("--instance takes PRODUCT:ID");
      Spec s;
      s.config.base_directory = *base;
      s.config.product = value.substr(0, colon);
      s.config.instance_id = value.substr(colon + 1);
      specs.push_back(std::move(s));
      continue;
    }
    // Options need a preceding --instance because they modify the most recent spec.
    if (specs.empty()) return Fail(flag + " before --instance");
    Config& c = specs.back().config;
    long long n = 0;
    if (flag == "--display-name") {
      c.display_name = value;
    } else if (flag == "--document") {
      std::ifstream in(value, std::ios::binary);
      if (!in) return Fail("cannot read " + value);
      std::ostringstream ss;
      ss << in.rdbuf();
      c.document = ss.str();
    } else if (flag == "--revision" && ParseInt(value, &n)) {
      c.revision = n;
    } else if (flag == "--read-only") {
      c.writable = false;
      c.read_only_reason = value;
    } else if (flag == "--lease-ms" && ParseInt(value, &n) && n > 0) {
      c.lease = std::chrono::milliseconds(n);
      c.renew_every = std::chrono::milliseconds(std::max<long long>(1, n / 3));
    } else if (flag == "--output-profile") {
      // The first --output-profile also seeds the two factory profiles; later ones only append.
      if (c.output_profiles.empty()) {
        c.output_profiles = {
            {"factory_acoustic", "", true, tervak::fakeplugin::ExampleProfileJSON("Acoustic")},
            {"factory_electronic", "", true, tervak::fakeplugin::ExampleProfileJSON("Electronic")}};
      }
      c.output_profiles.push_back(
          {value, "", false, tervak::fakeplugin::ExampleProfileJSON(value)});
    } else if (flag == "--active-profile") {
      c.active_output_profile = value;
    } else if (flag == "--fault") {
      // Splits at the first colon, so the operation name contains no colon, and "*" applies the
      // fault to every operation.
      size_t colon = value.find(':');
      if (colon == std::string::npos) return Fail("--fault takes OP:SPEC");
      Fault f;
      std::string error;
      if (!ParseFault(value.substr(colon + 1), &f, &error)) return Fail(error);
      specs.back().faults.emplace_back(value.substr(0, colon), f);
    } else {
      return Fail("unknown or malformed option " + flag);
    }
  }
  if (specs.empty()) return Fail("no --instance given");

  // Signals are taken synchronously, so every thread started below has them
  // blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::unique_ptr<FakePlugin>> plugins;
  for (Spec& s : specs) {
    auto plugin = std::make_unique<FakePlugin>(s.config);
    for (auto& [op, fault] : s.faults) plugin->AddFault(op, fault);
    // If a start fails, plugins already started are destroyed when plugins goes out of scope on
    // return.
    if (auto st = plugin->Start(); !st.ok()) {
      return Fail("start " + s.config.instance_id + ": " + st.error().text());
    }
    plugins.push_back(std::move(plugin));
  }
  // endl flushes, so a parent reading the pipe sees ready only after every instance has started.
  std::cout << "ready" << std::endl;

  int sig = 0;
  sigwait(&signals, &sig);
  // Each plugin is stopped and then its presence removed, before exiting with status 0.
  for (auto& p : plugins) {
    p->Stop();
    p->RemovePresence();
  }
  return 0;
}
