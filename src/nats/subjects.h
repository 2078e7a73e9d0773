#pragma once

// The subject scheme of the agent protocol. Every subject lives under the
// prefix "qmhub.<cluster>"; agent identifiers are inserted as they are.
//
//   Result<SubjectBuilder> sb = NewSubjectBuilder("default");
//   sb->AgentCommand("a1");        // "qmhub.default.agent.a1.command"
//   sb->Validate("qmhub.default"); // Ok: the bare prefix may be published on

#include <string>
#include <string_view>

#include "kit/error.h"

namespace qmhub::nats {

// The subjects the command, response and bootstrap parts need.
class Subjects {
 public:
  virtual ~Subjects() = default;
  virtual std::string AgentCommand(std::string_view agent_id) const = 0;
  virtual std::string AgentHeartbeat() const = 0;
  virtual std::string AgentResponsePattern() const = 0;
  virtual std::string BootstrapRegisterPattern() const = 0;
  virtual std::string BootstrapResponse(std::string_view agent_id) const = 0;
  virtual const std::string& Cluster() const = 0;
  virtual const std::string& Prefix() const = 0;
};

class SubjectBuilder final : public Subjects {
 public:
  const std::string& Cluster() const override { return cluster_; }
  // "qmhub." + cluster; also the cluster_prefix every envelope must carry.
  const std::string& Prefix() const override { return prefix_; }

  std::string AgentHeartbeat() const override;
  std::string AgentCommand(std::string_view agent_id) const override;
  std::string AgentResponse(std::string_view agent_id) const;
  std::string AgentResponsePattern() const override;
  std::string BootstrapRegister(std::string_view agent_id) const;
  std::string BootstrapRegisterPattern() const override;
  std::string BootstrapResponse(std::string_view agent_id) const override;
  // Reserved subjects: named here, used by no part of the server yet.
  std::string AgentRegister() const;
  std::string AgentState(std::string_view agent_id) const;
  std::string ServerAnnounce() const;
  std::string ServerControl() const;
  std::string Discovery() const;
  std::string FilesRequest(std::string_view id) const;
  std::string FilesRequestPattern() const;
  std::string FilesResponse(std::string_view id) const;
  std::string FilesChunk(std::string_view id) const;
  std::string FilesMetadata() const;

  // The rule for a subject the server publishes on: under the prefix, no
  // wildcard, printable ASCII without space.
  Status Validate(std::string_view subject) const;

 private:
  friend Result<SubjectBuilder> NewSubjectBuilder(std::string_view cluster);
  SubjectBuilder(std::string cluster);
  std::string under(std::string_view rest) const;

  std::string cluster_;
  std::string prefix_;
};

// Refuses an empty name ("nats: cluster name must not be empty") and one
// that is not a single subject token ("nats: cluster name: <token rule>").
Result<SubjectBuilder> NewSubjectBuilder(std::string_view cluster);

// The rule for one subject token: not empty, none of '.', ' ', '*', '>',
// no tab, carriage return or line feed.
Status validateToken(std::string_view token);

}  // namespace qmhub::nats
