#pragma once

// The embedded broker the event benchmarks run on: a JetStream server on a
// free port with its store in a temporary directory, removed at the end.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "kit/proc_testing.h"
#include "nats/manager.h"

namespace qmhub::bench {

struct EmbeddedBroker {
  std::string dir;
  std::unique_ptr<nats::Manager> manager;
  std::shared_ptr<nats::JetStreamContext> js;

  // The directory is made from "<prefix>-XXXXXX" in the temporary directory.
  explicit EmbeddedBroker(std::string_view prefix) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    dir = ::mkdtemp(tmpl.data());
    auto cfg = config::defaultConfig().NATS;
    cfg.Mode = "embedded";
    cfg.Embedded.Port = testing::FreePort();
    cfg.JetStream.StoreDir = dir + "/js";
    auto m = nats::Manager::New(logging::Logger::Discard(), cfg);
    if (!m) std::abort();
    manager = std::move(*m);
    if (!manager->Start(Context::Background())) std::abort();
    auto j = manager->JetStream();
    if (!j) std::abort();
    js = *j;
  }
  ~EmbeddedBroker() {
    js.reset();
    (void)manager->Shutdown(Context::Background());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  EmbeddedBroker(const EmbeddedBroker&) = delete;
  EmbeddedBroker& operator=(const EmbeddedBroker&) = delete;
};

}  // namespace qmhub::bench
