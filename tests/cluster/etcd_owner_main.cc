// Test helper: starts an embedded etcd member through EtcdClient, prints the
// member's pid on a line of its own and sleeps until it is killed.
//   cluster_etcd_owner <data dir> <client url> <peer url>

#include <unistd.h>

#include <cstdio>

#include "cluster/etcd_client.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  qmhub::cluster::EtcdConfig c;
  c.Mode = "embedded";
  c.Name = "qmhub-owner";
  c.DataDir = argv[1];
  c.ClientURLs = {argv[2]};
  c.PeerURLs = {argv[3]};
  c.Logger = qmhub::logging::Logger::Discard();
  auto client = qmhub::cluster::EtcdClient::New(c);
  if (!client) return 3;
  if (!(*client)->Start(qmhub::Context::Background())) return 4;
  std::printf("%d\n", (*client)->MemberPid());
  std::fflush(stdout);
  for (;;) ::pause();
}
