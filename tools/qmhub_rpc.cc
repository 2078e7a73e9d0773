// qmhub-rpc: call one RPC of a running qmhub server and print what came back.
//
//   qmhub-rpc [--addr host:port] [--timeout 10s] [-H key=value]... [TLS flags]
//             /quillmar.hub.v1.ControlPlaneService/ListAgents 'limit: 5'
// (or just ControlPlaneService/ListAgents: a bare service name is one of
// quillmar.hub.v1).
//
// Plain TCP unless a TLS flag is given: --tls (system roots), --ca-file FILE
// (verify the server against that CA, e.g. the identity root-cert.pem),
// --insecure-skip-verify (encrypted, server not checked), --cert/--key (a
// client certificate).
//
// The request is given in protobuf text format (empty: the empty message).
// Output, in this order: one "header <key>: <value>" line per response header,
// each response as "response <n>:" followed by its text form (indented), one
// "trailer <key>: <value>" line per trailer, and finally the status line: "OK"
// or "<CODE>: <message>", for example
//   UNIMPLEMENTED: method GetCommandStatus not implemented
// Each response is printed (and flushed) as it arrives, so a stream can be
// watched while it is open. SIGINT (Ctrl-C) or SIGTERM cancels the call: the
// responses already shown stay, and the status line reads
// "CANCELLED: ended by SIGINT" (or SIGTERM).
// Exit status: 0 for OK, 1 for any other status (DEADLINE_EXCEEDED when
// --timeout ended the call, a stream too), 2 when the call could not be made
// (bad flags, an unknown request type, unreadable files), 128 + the signal's
// number (130 for SIGINT, 143 for SIGTERM) when a signal ended it.
//
// A method that is not in the schema can still be called (to see how the
// server answers it) with an empty request; its responses print as bytes.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/schema.h"
#include "kit/encoding.h"
#include "kit/files.h"
#include "kit/text.h"

namespace {

namespace pb = google::protobuf;

constexpr const char* kStatusNames[] = {
    "OK",        "CANCELLED",         "UNKNOWN",        "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS",    "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",      "UNIMPLEMENTED",  "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

std::string statusLine(const grpc::Status& st) {
  int code = static_cast<int>(st.error_code());
  if (code == 0) return "OK";
  std::string name = code > 0 && code < 17 ? kStatusNames[code] : "CODE_" + std::to_string(code);
  return name + ": " + st.error_message();
}

// Metadata values of "-bin" keys are bytes; print them in base64.
std::string metadataValue(const grpc::string_ref& key, const grpc::string_ref& value) {
  std::string k(key.data(), key.size());
  std::string v(value.data(), value.size());
  if (k.ends_with("-bin")) return qmhub::Base64Encode(v);
  return v;
}

std::string indent(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start) out += "  ";
    out += c;
    line_start = c == '\n';
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

struct Options {
  std::string addr = "127.0.0.1:5397";
  std::string method;
  std::string request;
  std::string timeout = "10s";
  std::vector<std::string> headers;
  std::string ca_file, cert_file, key_file, server_name;
  bool tls = false;
  bool insecure_skip_verify = false;
};

int fail(const std::string& msg) {
  std::cerr << "qmhub-rpc: " << msg << "\n";
  return 2;
}

// Waits for the next event of the call's completion queue.
bool await(grpc::CompletionQueue& cq, void* want) {
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok)) return false;
  return tag == want && ok;
}

// Ends the call when SIGINT or SIGTERM arrives. Both signals are blocked in
// every thread (the ones gRPC starts inherit the mask) and taken by one thread
// of its own, which cancels the call; main then prints what it has and the
// status as usual. Made before anything starts a thread of gRPC's.
class SignalCanceller {
 public:
  SignalCanceller() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::thread([this] {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) return;
      std::lock_guard lock(mu_);
      signal_ = sig;
      if (ctx_ != nullptr) ctx_->TryCancel();
    }).detach();
  }
  // The call a signal cancels; nullptr once it is over.
  void Watch(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    if (ctx_ != nullptr && signal_ != 0) ctx_->TryCancel();
  }
  // The signal that ended the call, 0 for none.
  int Signal() {
    std::lock_guard lock(mu_);
    return signal_;
  }

 private:
  sigset_t set_;
  std::mutex mu_;
  grpc::ClientContext* ctx_ = nullptr;
  int signal_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Call one RPC of a qmhub server and print the responses, trailers and status."};
  app.footer(
      "Each response is printed as it arrives. To watch a stream (SubscribeEvents,\n"
      "BatchExecuteCommand), give a --timeout as long as you mean to watch and end it\n"
      "earlier with Ctrl-C; redirected to a file, the output can be followed with tail -f.\n"
      "Exit status: 0 for OK, 1 for any other status (DEADLINE_EXCEEDED when --timeout\n"
      "ended the call), 2 when the call could not be made, 130 after Ctrl-C (SIGINT)\n"
      "and 143 after SIGTERM; the responses shown before stay shown.");
  app.add_option("method", o.method,
                 "full method, /quillmar.hub.v1.<Service>/<RPC>, or <Service>/<RPC>")
      ->required();
  app.add_option("request", o.request, "the request in protobuf text format");
  app.add_option("-a,--addr", o.addr, "server address host:port")->capture_default_str();
  app.add_option("-t,--timeout", o.timeout, "call deadline (1.5s, 500ms, 1m)")->capture_default_str();
  // One value per flag, so that -H may stand before the method.
  app.add_option("-H,--header", o.headers, "request metadata key=value (repeatable)")
      ->allow_extra_args(false);
  app.add_flag("--tls", o.tls, "use TLS (implied by --ca, --cert, --insecure-skip-verify)");
  app.add_option("--ca,--ca-file", o.ca_file, "CA certificates (PEM) to verify the server with");
  app.add_flag("--insecure-skip-verify", o.insecure_skip_verify,
               "TLS without checking the server's certificate (testing only)");
  app.add_option("--cert", o.cert_file, "client certificate (PEM) for mutual TLS");
  app.add_option("--key", o.key_file, "client private key (PEM) for mutual TLS");
  app.add_option("--server-name", o.server_name, "name to verify the server's certificate against");
  CLI11_PARSE(app, argc, argv);
  // Before anything that may start gRPC's threads.
  SignalCanceller canceller;

  auto timeout = qmhub::ParseDuration(o.timeout);
  if (!timeout || *timeout <= qmhub::Duration(0)) return fail("bad --timeout " + qmhub::Quote(o.timeout));

  // Short forms: "Service/RPC" names a service of quillmar.hub.v1, and
  // "pkg.Service/RPC" is taken as the full method without its leading "/".
  if (!o.method.starts_with('/')) {
    const auto slash = o.method.find('/');
    const bool qualified = slash != std::string::npos && o.method.substr(0, slash).find('.') != std::string::npos;
    o.method = (qualified ? "/" : "/quillmar.hub.v1.") + o.method;
  }

  // The request: a schema message when the method is known, else nothing.
  qmhub::api::SchemaFiles();
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::MethodDescriptor* method = nullptr;
  {
    std::string_view full = o.method;
    if (full.starts_with('/')) full.remove_prefix(1);
    auto slash = full.rfind('/');
    if (slash != std::string_view::npos) {
      if (const auto* svc = pool->FindServiceByName(std::string(full.substr(0, slash)))) {
        method = svc->FindMethodByName(std::string(full.substr(slash + 1)));
      }
    }
  }
  auto* factory = pb::MessageFactory::generated_factory();
  std::unique_ptr<pb::Message> req;
  std::string req_bytes;
  if (method != nullptr) {
    req.reset(factory->GetPrototype(method->input_type())->New());
    if (!pb::TextFormat::ParseFromString(o.request, req.get())) {
      return fail("cannot parse the request as " + method->input_type()->full_name());
    }
    req->SerializeToString(&req_bytes);
  } else if (!o.request.empty()) {
    return fail(o.method + " is not in the schema; only an empty request can be sent");
  }

  // The channel.
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;
  auto read = [](const std::string& path, std::string* out) {
    auto data = qmhub::ReadFile(path);
    if (!data) return false;
    *out = std::move(*data);
    return true;
  };
  if (o.insecure_skip_verify) {
    // Encrypted, but the server's certificate is taken as it comes.
    if (!o.ca_file.empty()) return fail("--insecure-skip-verify and --ca exclude each other");
    grpc::experimental::TlsChannelCredentialsOptions topts;
    topts.set_verify_server_certs(false);
    topts.set_check_call_host(false);
    topts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    if (!o.cert_file.empty() || !o.key_file.empty()) {
      std::string cert, key;
      if (!read(o.cert_file, &cert)) return fail("cannot read " + o.cert_file);
      if (!read(o.key_file, &key)) return fail("cannot read " + o.key_file);
      topts.set_certificate_provider(
          std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
              std::vector<grpc::experimental::IdentityKeyCertPair>{{key, cert}}));
      topts.watch_identity_key_cert_pairs();
    }
    creds = grpc::experimental::TlsCredentials(topts);
    if (!o.server_name.empty()) args.SetSslTargetNameOverride(o.server_name);
  } else if (o.tls || !o.ca_file.empty() || !o.cert_file.empty()) {
    grpc::SslCredentialsOptions ssl;
    if (!o.ca_file.empty() && !read(o.ca_file, &ssl.pem_root_certs)) return fail("cannot read " + o.ca_file);
    if (!o.cert_file.empty() && !read(o.cert_file, &ssl.pem_cert_chain)) return fail("cannot read " + o.cert_file);
    if (!o.key_file.empty() && !read(o.key_file, &ssl.pem_private_key)) return fail("cannot read " + o.key_file);
    creds = grpc::SslCredentials(ssl);
    if (!o.server_name.empty()) args.SetSslTargetNameOverride(o.server_name);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateCustomChannel(o.addr, creds, args);

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(*timeout));
  for (const auto& h : o.headers) {
    auto eq = h.find('=');
    if (eq == std::string::npos || eq == 0) return fail("bad --header " + qmhub::Quote(h) + " (want key=value)");
    ctx.AddMetadata(h.substr(0, eq), h.substr(eq + 1));
  }

  // One request, then every response until the server ends the call; the
  // same sequence serves unary and streaming methods. The headers are printed
  // before the first response (they have come by then) or at the end, each
  // response as it arrives.
  canceller.Watch(&ctx);
  auto printHeaders = [&ctx, printed = false]() mutable {
    if (printed) return;
    printed = true;
    for (const auto& [k, v] : ctx.GetServerInitialMetadata()) {
      std::cout << "header " << std::string(k.data(), k.size()) << ": " << metadataValue(k, v) << "\n";
    }
  };
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, o.method, &cq);
  std::size_t responses = 0;
  int tag_start, tag_write, tag_done, tag_read, tag_finish;
  call->StartCall(&tag_start);
  if (await(cq, &tag_start)) {
    grpc::Slice slice(req_bytes);
    grpc::ByteBuffer out(&slice, 1);
    call->Write(out, &tag_write);
    if (await(cq, &tag_write)) {
      call->WritesDone(&tag_done);
      await(cq, &tag_done);
      for (;;) {
        grpc::ByteBuffer in;
        call->Read(&in, &tag_read);
        if (!await(cq, &tag_read)) break;
        std::vector<grpc::Slice> slices;
        std::string bytes;
        if (in.Dump(&slices).ok()) {
          for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
        }
        std::string text;
        if (method != nullptr) {
          std::unique_ptr<pb::Message> resp(factory->GetPrototype(method->output_type())->New());
          if (resp->ParseFromString(bytes)) {
            pb::TextFormat::PrintToString(*resp, &text);
          } else {
            text = "(undecodable, " + std::to_string(bytes.size()) + " bytes)\n";
          }
        } else {
          text = qmhub::HexEncode(bytes) + "\n";
        }
        printHeaders();
        std::cout << "response " << ++responses << ":\n" << indent(text) << std::flush;
      }
    }
  }
  grpc::Status status;
  call->Finish(&status, &tag_finish);
  await(cq, &tag_finish);
  canceller.Watch(nullptr);
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }

  printHeaders();
  for (const auto& [k, v] : ctx.GetServerTrailingMetadata()) {
    std::cout << "trailer " << std::string(k.data(), k.size()) << ": " << metadataValue(k, v) << "\n";
  }
  if (const int sig = canceller.Signal(); sig != 0 && status.error_code() == grpc::StatusCode::CANCELLED) {
    std::cout << "CANCELLED: ended by " << (sig == SIGINT ? "SIGINT" : "SIGTERM") << std::endl;
    return 128 + sig;
  }
  std::cout << statusLine(status) << std::endl;
  return status.ok() ? 0 : 1;
}
