#include "app/state_startup.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace qmhub::app {
namespace {

TEST(StateStartupTest, TheEnvironmentSourcesOfMasterKeysAreNamed) {
  config::Config cfg;
  cfg.Identity.EncryptionKey = "env:CA_KEY";
  config::SecretsBackendConfig file;
  file.Name = "f";
  file.File = config::SecretsFileBackendConfig{.Path = "/s", .MasterKey = "env:SECRETS_KEY"};
  config::SecretsBackendConfig inlined;
  inlined.Name = "g";
  inlined.File = config::SecretsFileBackendConfig{.Path = "/t", .MasterKey = "inline:abc"};
  cfg.Secrets.Backends = {file, inlined};
  EXPECT_EQ(masterKeyVariables(cfg), (std::vector<std::string>{"CA_KEY", "SECRETS_KEY"}));
  cfg.Identity.EncryptionKey = "file:/k";
  cfg.Secrets.Backends.clear();
  EXPECT_TRUE(masterKeyVariables(cfg).empty());
}

}  // namespace
}  // namespace qmhub::app
