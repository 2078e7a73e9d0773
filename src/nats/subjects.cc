/*
 * Builds the subjects of one cluster and checks those about to be published on. NewSubjectBuilder
 * vets the cluster name once, the constructor fixes the prefix, and the builders then only join
 * text, with under putting the prefix in front. They check nothing themselves: Validate is the
 * separate test for a finished subject, and it refuses what the Pattern methods return, since
 * those hold wildcards.
 */
#include "nats/subjects.h"

#include "kit/text.h"
#include "nats/limits.h"

namespace qmhub::nats {

// prefix_ reads the member, not the parameter already moved from, so cluster_ has to stay declared
// before prefix_. "default" gives "qmhub.default".
SubjectBuilder::SubjectBuilder(std::string cluster)
    : cluster_(std::move(cluster)), prefix_("qmhub." + cluster_) {}

std::string SubjectBuilder::under(std::string_view rest) const {
  std::string s;
  s.reserve(prefix_.size() + 1 + rest.size());
  s += prefix_;
  s += '.';
  s += rest;
  return s;
}

namespace {
std::string join3(std::string_view a, std::string_view b, std::string_view c) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size() + 2);
  s += a;
  s += '.';
  s += b;
  s += '.';
  s += c;
  return s;
}
}  // namespace

std::string SubjectBuilder::AgentHeartbeat() const { return under("agent.heartbeat"); }
std::string SubjectBuilder::AgentCommand(std::string_view id) const {
  return under(join3("agent", id, "command"));
}
// AgentResponsePattern matches this only while id is a single token: with "a.b" the '*' would have
// two tokens to cover.
std::string SubjectBuilder::AgentResponse(std::string_view id) const {
  return under(join3("agent", id, "response"));
}
std::string SubjectBuilder::AgentResponsePattern() const { return under("agent.*.response"); }
std::string SubjectBuilder::BootstrapRegister(std::string_view id) const {
  return under(join3("bootstrap", id, "register"));
}
std::string SubjectBuilder::BootstrapRegisterPattern() const {
  return under("bootstrap.*.register");
}
std::string SubjectBuilder::BootstrapResponse(std::string_view id) const {
  return under(join3("bootstrap", id, "response"));
}
std::string SubjectBuilder::AgentRegister() const { return under("agent.register"); }
std::string SubjectBuilder::AgentState(std::string_view id) const {
  return under(join3("agent", id, "state"));
}
std::string SubjectBuilder::ServerAnnounce() const { return under("server.announce"); }
std::string SubjectBuilder::ServerControl() const { return under("server.control"); }
std::string SubjectBuilder::Discovery() const { return under("discovery"); }
// The id comes last here, not in the middle as in the agent subjects, so FilesRequestPattern ends
// in the wildcard.
std::string SubjectBuilder::FilesRequest(std::string_view id) const {
  return under(join3("files", "request", id));
}
std::string SubjectBuilder::FilesRequestPattern() const { return under("files.request.*"); }
std::string SubjectBuilder::FilesResponse(std::string_view id) const {
  return under(join3("files", "response", id));
}
std::string SubjectBuilder::FilesChunk(std::string_view id) const {
  return under(join3("files", "chunk", id));
}
std::string SubjectBuilder::FilesMetadata() const { return under("files.metadata"); }

Status SubjectBuilder::Validate(std::string_view subject) const {
  if (subject.empty()) return Unexpected(Error("nats: subject must not be empty"));
  // Longer subjects would overrun the broker's control line, which closes
  // the connection.
  if (subject.size() > kMaxSubjectBytes) {
    return Unexpected(Errorf("nats: subject of {} bytes is longer than {}", subject.size(),
                             kMaxSubjectBytes));
  }
  // The dot after the prefix keeps out a neighbouring cluster: under "qmhub.default", the subject
  // "qmhub.default2.x" starts alike but has '2' at index 13. The size test comes first so that
  // this index exists.
  const bool bare = subject == prefix_;
  const bool below = subject.size() > prefix_.size() && subject.starts_with(prefix_) &&
                     subject[prefix_.size()] == '.';
  if (!bare && !below) {
    return Unexpected(
        Errorf("nats: subject {} must start with {}", Quote(subject), Quote(prefix_ + ".")));
  }
  if (subject.find_first_of("*>") != std::string_view::npos) {
    return Unexpected(Errorf("nats: subject {} contains wildcard ('*' or '>'); illegal in publish",
                             Quote(subject)));
  }
  for (std::size_t i = 0; i < subject.size(); ++i) {
    const auto b = static_cast<unsigned char>(subject[i]);
    // Space is 32 and DEL is 127, so both fall outside. The index counts bytes from 0:
    // "qmhub.default.a b" is refused at 15.
    if (b < 33 || b > 126) {
      return Unexpected(
          Errorf("nats: subject {} contains non-printable byte at index {}", Quote(subject), i));
    }
  }
  return Ok();
}

Status validateToken(std::string_view token) {
  if (token.empty()) return Unexpected(Error("token must not be empty"));
  // A dot would split the token in two, and '*' or '>' would turn a subject built from it into a
  // pattern.
  if (token.find_first_of(". *>") != std::string_view::npos) {
    return Unexpected(Errorf("token {} contains forbidden character", Quote(token)));
  }
  if (token.find_first_of("\t\r\n") != std::string_view::npos) {
    return Unexpected(Errorf("token {} contains whitespace", Quote(token)));
  }
  return Ok();
}

Result<SubjectBuilder> NewSubjectBuilder(std::string_view cluster) {
  // Tested before validateToken so that an empty name gets this message and not the token rule's.
  if (cluster.empty()) return Unexpected(Error("nats: cluster name must not be empty"));
  if (auto st = validateToken(cluster); !st) {
    return Unexpected(Errorf("nats: cluster name: {}", st.error()));
  }
  return SubjectBuilder(std::string(cluster));
}

}  // namespace qmhub::nats
