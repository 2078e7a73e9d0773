// qmhub-agent-sim: a stand-in agent for tests and benchmarks. It connects to
// the bus, optionally enrols with a pre-shared key, publishes heartbeats,
// checks every command it receives with the command security enforcer and
// answers it on its response subject as a real agent would, with a
// configured exit code, output, delay and behaviour towards commands whose
// signature does not verify. With --echo its standard output is the command
// message exactly as received (after its checks passed). It never runs the
// commands.
//
// Enrolment (--enrol-psk or --enrol-token) sends one bootstrap request and
// waits (--enrol-wait) for the reply correlated with it; without one it
// exits with status 1. The reply holds credentials: they are written only to
// the file --credentials-out names (mode 0600), never printed. It stops after
// --run-for, or after --max-commands commands, and prints one summary line:
//   agent-sim: agent=<id> commands=<n> rejected=<n> replies=<n>
//
// Tests that stop the server while a command is out use two files to know
// where the agent stands: --took-file is written (with the command's id) as
// soon as a command has been taken, and with --answer-when the answer waits,
// heartbeats still going, until that file exists. Answers are sent only
// while connected to the broker, and a run that ends connected ends with a
// flush.

#include <fcntl.h>
#include <nats/nats.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "bootstrap/wire.h"
#include "envelope/envelope.h"
#include "kit/encoding.h"
#include "kit/ids.h"
#include "kit/json.h"
#include "kit/text.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "security/command.h"
#include "security/enforcer.h"

namespace {

using namespace qmhub;

std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

struct Options {
  std::string url = "nats://127.0.0.1:4222";
  std::string token;
  std::string cluster = "default";
  std::string agent_id = "sim-agent";
  std::string hmac_secret_hex;
  int64_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  std::string error_text;
  bool timed_out = false;
  std::string delay = "0s";
  std::string on_invalid = "reject";  // reject | ignore | run
  std::string reply_as;               // answer on this agent's subject instead
  int replies_per_command = 1;
  bool no_reply = false;
  bool echo = false;
  std::string heartbeat = "0s";  // 0: no heartbeats
  std::string boot_id;
  std::string enrol_psk_hex;
  std::string enrol_token;
  std::string enrol_wait = "10s";
  std::string credentials_out;
  std::string run_for = "60s";
  int64_t max_commands = 0;  // 0: no limit
  std::string took_file;     // written when a command is taken
  std::string answer_when;   // answer only once this file exists
};

std::string heartbeatPayload(const Options& o) {
  JsonWriter w;
  w.BeginObject();
  w.Member("agent_id", o.agent_id);
  w.Member("ts", FormatRFC3339Nano(Time::Now()));
  w.Member("cpu_percent", 1.5);
  w.Member("mem_percent", 12.0);
  if (!o.boot_id.empty()) w.Member("boot_id", o.boot_id);
  w.EndObject();
  return w.Take();
}

Status publish(natsConnection* nc, const std::string& subject, const envelope::Envelope& env) {
  auto wire = env.Marshal();
  if (!wire) return Unexpected(wire.error());
  natsStatus s =
      natsConnection_Publish(nc, subject.c_str(), wire->data(), static_cast<int>(wire->size()));
  if (s != NATS_OK) return Unexpected(Errorf("publish {}: {}", subject, natsStatus_GetText(s)));
  return Ok();
}

// Writes text to path, readable by its owner only.
bool writePrivateFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

// Sends the bootstrap request and waits for the reply that answers it.
// The proof is the pre-shared key's bytes (its hex text as configured) or
// the join token's text, in hexadecimal either way.
bool enrol(natsConnection* nc, const Options& o, const std::string& prefix, Duration wait) {
  natsSubscription* sub = nullptr;
  const std::string reply_subject = prefix + ".bootstrap." + o.agent_id + ".response";
  if (natsConnection_SubscribeSync(&sub, nc, reply_subject.c_str()) != NATS_OK) return false;
  bootstrap::BootstrapRequest req;
  req.AgentID = o.agent_id;
  req.Proof = o.enrol_token.empty() ? o.enrol_psk_hex : HexEncode(o.enrol_token);
  req.Agent = bootstrap::AgentMetadata{
      .Hostname = "sim-" + o.agent_id, .OS = "linux", .AgentVersion = "sim"};
  auto env = envelope::New(bootstrap::MarshalBootstrapRequest(req), prefix);
  bool ok = false;
  if (publish(nc, prefix + ".bootstrap." + o.agent_id + ".register", env)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!ok && !g_stop && std::chrono::steady_clock::now() < until) {
      natsMsg* m = nullptr;
      if (natsSubscription_NextMsg(&m, sub, 100) != NATS_OK) continue;
      auto reply =
          envelope::Unmarshal(std::string_view(natsMsg_GetData(m), natsMsg_GetDataLength(m)));
      natsMsg_Destroy(m);
      // Only the answer to this request counts.
      if (!reply || reply->CorrelationID != env.MessageID) continue;
      auto creds = bootstrap::UnmarshalCredentials(reply->Payload);
      if (!creds || creds->APIKey.empty() || creds->AgentID != o.agent_id) {
        std::fprintf(stderr, "agent-sim: enrolment reply malformed\n");
        break;
      }
      if (!o.credentials_out.empty() && !writePrivateFile(o.credentials_out, reply->Payload)) {
        std::fprintf(stderr, "agent-sim: cannot write %s\n", o.credentials_out.c_str());
        break;
      }
      std::fprintf(stderr, "agent-sim: enrolled agent=%s certificate=%s\n", o.agent_id.c_str(),
                   creds->CertChainPEM.empty() ? "no" : "yes");
      ok = true;
    }
  }
  natsSubscription_Destroy(sub);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"qmhub-agent-sim: a stand-in agent that answers commands over NATS"};
  app.add_option("--url", o.url, "broker URL");
  app.add_option("--token", o.token, "broker token");
  app.add_option("--cluster", o.cluster, "cluster name (subjects live under qmhub.<cluster>)");
  app.add_option("--agent-id", o.agent_id, "this agent's id");
  app.add_option("--hmac-secret", o.hmac_secret_hex, "command signing key, hexadecimal");
  app.add_option("--exit-code", o.exit_code, "exit code to report");
  app.add_option("--stdout", o.stdout_text, "standard output to report");
  app.add_option("--stderr", o.stderr_text, "standard error to report");
  app.add_option("--error", o.error_text, "agent failure text to report");
  app.add_flag("--timed-out", o.timed_out, "report an agent-side time-out");
  app.add_option("--delay", o.delay, "wait this long before answering (e.g. 250ms)");
  app.add_option("--on-invalid", o.on_invalid,
                 "what to do with a command that fails verification: reject, ignore or run")
      ->check(CLI::IsMember({"reject", "ignore", "run"}));
  app.add_option("--reply-as", o.reply_as, "answer on this other agent's response subject");
  app.add_option("--replies", o.replies_per_command, "how many times to send each answer");
  app.add_flag("--no-reply", o.no_reply, "never answer");
  app.add_flag("--echo", o.echo, "answer with the received command message as standard output");
  app.add_option("--heartbeat", o.heartbeat, "heartbeat interval; 0s for none");
  app.add_option("--boot-id", o.boot_id, "boot identifier carried by heartbeats");
  app.add_option("--enrol-psk", o.enrol_psk_hex, "enrol first with this pre-shared key (hex)");
  app.add_option("--enrol-token", o.enrol_token, "enrol first with this join token");
  app.add_option("--enrol-wait", o.enrol_wait, "how long to wait for the enrolment reply");
  app.add_option("--credentials-out", o.credentials_out,
                 "write the enrolment reply (credentials) to this file, mode 0600");
  app.add_option("--run-for", o.run_for, "stop after this long");
  app.add_option("--max-commands", o.max_commands, "stop after this many commands (0: no limit)");
  app.add_option("--took-file", o.took_file,
                 "write the id of each command taken to this file, as soon as it is taken");
  app.add_option("--answer-when", o.answer_when,
                 "answer a command only once this file exists (after --delay)");
  CLI11_PARSE(app, argc, argv);

  auto delay = ParseDuration(o.delay);
  auto hb = ParseDuration(o.heartbeat);
  auto run_for = ParseDuration(o.run_for);
  auto enrol_wait = ParseDuration(o.enrol_wait);
  auto secret = HexDecode(o.hmac_secret_hex);
  if (!delay || !hb || !run_for || !enrol_wait || !secret) {
    std::fprintf(stderr, "agent-sim: bad duration or hex option\n");
    return 2;
  }
  security::SecurityPolicy policy;
  policy.hmac_secret = *secret;
  policy.default_policy = std::string(security::kPolicyAllow);
  auto enforcer = security::NewSecurityEnforcer(policy, logging::Logger::Discard());
  if (!enforcer) {
    std::fprintf(stderr, "agent-sim: %s\n", enforcer.error().message().c_str());
    return 2;
  }

  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, o.url.c_str());
  // Answers leave at once: the server under test is waiting on them.
  natsOptions_SetSendAsap(opts, true);
  if (!o.token.empty()) natsOptions_SetToken(opts, o.token.c_str());
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    std::fprintf(stderr, "agent-sim: connect %s: %s\n", o.url.c_str(), natsStatus_GetText(s));
    return 1;
  }
  const std::string prefix = "qmhub." + o.cluster;
  const bool enrolling = !o.enrol_psk_hex.empty() || !o.enrol_token.empty();
  if (enrolling && !enrol(nc, o, prefix, *enrol_wait)) {
    std::fprintf(stderr, "agent-sim: enrolment got no reply\n");
    natsConnection_Destroy(nc);
    return 1;
  }

  natsSubscription* sub = nullptr;
  const std::string cmd_subject = prefix + ".agent." + o.agent_id + ".command";
  if (natsConnection_SubscribeSync(&sub, nc, cmd_subject.c_str()) != NATS_OK ||
      natsConnection_FlushTimeout(nc, 5000) != NATS_OK) {
    std::fprintf(stderr, "agent-sim: subscribe %s failed\n", cmd_subject.c_str());
    natsConnection_Destroy(nc);
    return 1;
  }
  // Ready line: tests wait for it before dispatching.
  std::printf("agent-sim: ready agent=%s subject=%s\n", o.agent_id.c_str(), cmd_subject.c_str());
  std::fflush(stdout);

  const std::string reply_subject =
      prefix + ".agent." + (o.reply_as.empty() ? o.agent_id : o.reply_as) + ".response";
  const auto end = std::chrono::steady_clock::now() + *run_for;
  auto next_hb = std::chrono::steady_clock::now();
  int64_t commands = 0, rejected = 0, replies = 0;

  auto beat = [&] {
    if (hb->count() > 0 && std::chrono::steady_clock::now() >= next_hb) {
      (void)publish(nc, prefix + ".agent.heartbeat", envelope::New(heartbeatPayload(o), prefix));
      next_hb += *hb;
    }
  };
  // Waits until ready() holds, beating meanwhile; false when the run ends
  // first.
  auto awaitUntil = [&](auto ready) {
    while (!ready()) {
      if (g_stop || std::chrono::steady_clock::now() >= end) return false;
      beat();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  auto answerFileExists = [&] { return ::access(o.answer_when.c_str(), F_OK) == 0; };
  // An answer written while the client reconnects waits in its buffer, which
  // the close at the end of the run would drop: answers leave connected.
  auto connected = [&] { return natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED; };

  while (!g_stop && std::chrono::steady_clock::now() < end &&
         (o.max_commands == 0 || commands < o.max_commands)) {
    beat();
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub, 100) != NATS_OK) continue;
    auto env = envelope::Unmarshal(std::string_view(natsMsg_GetData(m), natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    if (!env) continue;
    auto req = security::UnmarshalCommandRequest(env->Payload);
    if (!req) continue;
    ++commands;
    if (!o.took_file.empty() && !writePrivateFile(o.took_file, req->message_id)) {
      std::fprintf(stderr, "agent-sim: cannot write %s\n", o.took_file.c_str());
    }
    {
      auto verdict = (*enforcer)->Validate(Context::Background(), *req);
      JsonWriter w;
      w.BeginObject();
      w.Member("message_id", req->message_id);
      w.Member("agent_id", o.agent_id);
      if (!verdict && o.on_invalid == "ignore") {
        ++rejected;
        continue;
      }
      if (!verdict && o.on_invalid == "reject") {
        ++rejected;
        w.Member("exit_code", int64_t{-1});
        w.Member("duration_ms", int64_t{0});
        w.Member("timed_out", false);
        w.Member("stdout_truncated", false);
        w.Member("stderr_truncated", false);
        w.Member("rejected", true);
        w.Member("reject_reason", verdict.error().message());
      } else {
        w.Member("exit_code", o.exit_code);
        if (o.echo) {
          w.Member("stdout", Base64Encode(env->Payload));
        } else if (!o.stdout_text.empty()) {
          w.Member("stdout", Base64Encode(o.stdout_text));
        }
        if (!o.stderr_text.empty()) w.Member("stderr", Base64Encode(o.stderr_text));
        w.Member("duration_ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count());
        w.Member("timed_out", o.timed_out);
        w.Member("stdout_truncated", false);
        w.Member("stderr_truncated", false);
        if (!o.error_text.empty()) w.Member("error", o.error_text);
        w.Member("rejected", false);
      }
      w.EndObject();
      if (o.no_reply) continue;
      if (delay->count() > 0) std::this_thread::sleep_for(*delay);
      if (!o.answer_when.empty() && !awaitUntil(answerFileExists)) break;
      if (!awaitUntil(connected)) break;
      auto reply = envelope::New(w.Take(), prefix, envelope::WithCorrelationID(req->message_id));
      for (int i = 0; i < o.replies_per_command; ++i) {
        if (publish(nc, reply_subject, reply)) ++replies;
      }
    }
  }
  std::printf("agent-sim: agent=%s commands=%lld rejected=%lld replies=%lld\n", o.agent_id.c_str(),
              static_cast<long long>(commands), static_cast<long long>(rejected),
              static_cast<long long>(replies));
  if (connected()) (void)natsConnection_FlushTimeout(nc, 5000);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  nats_Close();
  return 0;
}
