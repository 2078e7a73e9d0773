// The HTTP servers of the benchmarks here: the API host's serving layer on a
// loopback port the system picks.
#pragma once

#include <memory>
#include <string>

#include "http/http.h"
#include "server/http_handler.h"
#include "server/listeners.h"

namespace qmhub::bench {

struct LoopbackServers {
  std::unique_ptr<server::HTTPServers> servers;
  int port = 0;
  std::string skip;  // why nothing is served (servers is then null)
};

inline LoopbackServers ServeOnLoopback(http::Handler handler) {
  LoopbackServers out;
  auto ls = server::Listen("127.0.0.1", 0);
  if (!ls) {
    out.skip = ls.error().message();
    return out;
  }
  out.port = (*ls)[0].Port();
  auto srv = server::HTTPServers::New(std::move(*ls), std::move(handler));
  if (!srv || !(*srv)->Start()) {
    out.skip = "cannot start the HTTP servers";
    return out;
  }
  out.servers = std::move(*srv);
  return out;
}

}  // namespace qmhub::bench
