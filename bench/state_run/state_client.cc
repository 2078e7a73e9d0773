// state_client: one StateService call against a running server, for the
// comparison script beside it (compare.sh). The state file is read from a
// file, since a state file of thousands of declarations is larger than one
// command-line argument may be.
//
//   state_client --addr 127.0.0.1:5397 --ca-file data/identity/root-cert.pem
//     --key-file KEYFILE (apply|drift) files.yaml
//
// Prints the run's status and its counters on one line and exits 0 when
// the run completed, 1 when it did not, 2 when the call could not be made.

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "quillmar/hub/v1/state.grpc.pb.h"

namespace {

namespace v1 = quillmar::hub::v1;

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: state_client --addr HOST:PORT --ca-file PEM --key-file FILE "
               "(apply|drift) STATE_FILE\n");
  return 2;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr, ca_file, key_file, op, state_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (a == "--addr") {
      if (!next(&addr)) return usage();
    } else if (a == "--ca-file") {
      if (!next(&ca_file)) return usage();
    } else if (a == "--key-file") {
      if (!next(&key_file)) return usage();
    } else if (op.empty()) {
      op = a;
    } else if (state_file.empty()) {
      state_file = a;
    } else {
      return usage();
    }
  }
  if (addr.empty() || ca_file.empty() || key_file.empty() || state_file.empty() ||
      (op != "apply" && op != "drift")) {
    return usage();
  }
  std::string ca, key, yaml;
  if (!readFile(ca_file, &ca) || !readFile(key_file, &key) || !readFile(state_file, &yaml)) {
    std::fprintf(stderr, "state_client: cannot read an input file\n");
    return 2;
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca;
  auto channel = grpc::CreateChannel(addr, grpc::SslCredentials(tls));
  auto stub = v1::StateService::NewStub(channel);
  grpc::ClientContext c;
  c.AddMetadata("authorization", "Bearer " + trim(key));

  if (op == "drift") {
    v1::DetectDriftRequest req;
    req.set_yaml_content(yaml);
    v1::DetectDriftResponse resp;
    grpc::Status st = stub->DetectDrift(&c, req, &resp);
    if (!st.ok()) {
      std::fprintf(stderr, "state_client: %s\n", st.error_message().c_str());
      return 2;
    }
    std::printf("status %d total %d unchanged %d drifted %d failed %d\n", resp.status(),
                resp.aggregates().total(), resp.aggregates().unchanged(),
                resp.aggregates().drifted(), resp.aggregates().failed());
    return resp.status() == v1::STATE_RUN_STATUS_COMPLETED ? 0 : 1;
  }
  v1::ApplyStateRequest req;
  req.set_yaml_content(yaml);
  auto reader = stub->ApplyState(&c, req);
  v1::ApplyStateResponse m;
  v1::StateRunTerminal terminal;
  while (reader->Read(&m)) {
    if (m.has_terminal()) terminal = m.terminal();
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) {
    std::fprintf(stderr, "state_client: %s\n", st.error_message().c_str());
    return 2;
  }
  std::printf("status %d total %d changed %d unchanged %d failed %d\n", terminal.status(),
              terminal.aggregates().total(), terminal.aggregates().changed(),
              terminal.aggregates().unchanged(), terminal.aggregates().failed());
  if (!terminal.error_message().empty()) std::printf("error %s\n", terminal.error_message().c_str());
  return terminal.status() == v1::STATE_RUN_STATUS_COMPLETED ? 0 : 1;
}
