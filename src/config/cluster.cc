// Keys, defaults and rules of the cluster section.

#include "config/cluster.h"

#include <string>

#include "config/field_table.h"
#include "config/url.h"
#include "kit/text.h"

namespace qmhub::config {

namespace {

// The membership lease must outlive a few missed heartbeats.
constexpr int64_t kLeaseHeartbeatFactor = 3;

}  // namespace

// Replaces the whole section, so anything set in c earlier is lost; user values have to be applied
// after this call.
void applyClusterDefaults(ClusterConfig& c) { c = detail::Codec<ClusterConfig>::Default(); }

// Returns at the first broken rule, so one call reports one fault even if there are several. A
// disabled section isn't checked at all, and wrong values in it come to light only once enabled is
// true. Nothing is filled in here, so the defaults must be in place beforehand.
Status ClusterConfig::Validate() const {
  if (!Enabled) return Ok();

  // 1. etcd mode
  if (Etcd.Mode == kEtcdModeEmbedded) {
    // Embedded mode needs a name, a data directory and both URL lists, and doesn't look at
    // endpoints. The lists are only tested for being empty; the URLs in them aren't parsed here.
    if (Etcd.Name.empty()) return fail(Error("cluster.etcd.name is required in embedded mode"));
    if (Etcd.DataDir.empty()) {
      return fail(Error("cluster.etcd.data_dir is required in embedded mode"));
    }
    if (Etcd.ClientURLs.empty()) {
      return fail(Error("cluster.etcd.client_urls is required in embedded mode"));
    }
    if (Etcd.PeerURLs.empty()) {
      return fail(Error("cluster.etcd.peer_urls is required in embedded mode"));
    }
  } else if (Etcd.Mode == kEtcdModeExternal) {
    // External mode needs endpoints alone, so values left in the embedded keys cause no error.
    // Switching an otherwise default section to external fails until endpoints is set, because
    // that key has no default.
    if (Etcd.Endpoints.empty()) {
      return fail(Error("cluster.etcd.endpoints is required in external mode"));
    }
  } else {
    return fail(Errorf("cluster.etcd.mode must be {} or {}, got {}", Quote(kEtcdModeEmbedded),
                       Quote(kEtcdModeExternal), Quote(Etcd.Mode)));
  }

  // 2. advertise address
  if (!Node.AdvertiseAddr.empty()) {
    // Reached only for a non-empty address; leaving it out is accepted.
    auto hp = detail::SplitHostPort(Node.AdvertiseAddr);
    if (!hp) {
      return fail(Errorf("cluster.node.advertise_addr must be host:port, got {}: {}",
                         Quote(Node.AdvertiseAddr), hp.error()));
    }
    // A split can succeed and still give an empty part. Both parts are needed here, so ":7000" is
    // refused, while the coordination listen address further down may leave out its host.
    if (hp->host.empty() || hp->port.empty()) {
      return fail(Errorf("cluster.node.advertise_addr must include both host and port, got {}",
                         Quote(Node.AdvertiseAddr)));
    }
  }

  // 3-6. etcd connection
  if (Etcd.LeaseTTLSeconds < 1) {
    return fail(
        Errorf("cluster.etcd.lease_ttl_seconds must be >= {}, got {}", 1, Etcd.LeaseTTLSeconds));
  }
  // Zero passes here, as it does for the other durations described as non-negative. The heartbeat
  // and check intervals follow the stricter rule of > 0.
  if (Etcd.DialTimeout < Duration{0}) {
    return fail(
        Errorf("cluster.etcd.dial_timeout must be non-negative, got {}", dur(Etcd.DialTimeout)));
  }
  if (Etcd.AutoSyncInterval < Duration{0}) {
    return fail(Errorf("cluster.etcd.auto_sync_interval must be non-negative, got {}",
                       dur(Etcd.AutoSyncInterval)));
  }
  // Certificate and key are needed as a pair, so one without the other fails. With TLS off neither
  // is looked at, and leftover paths cause no error.
  if (Etcd.TLS.Enabled && (Etcd.TLS.CertFile.empty() || Etcd.TLS.KeyFile.empty())) {
    return fail(Error("cluster.etcd.tls requires certfile and keyfile when enabled"));
  }

  // 7-8. membership
  if (Membership.HeartbeatInterval <= Duration{0}) {
    // Rule 30 relies on this check: a zero interval would make its lower bound 3 x 0 = 0, and the
    // lease would no longer be held to anything.
    return fail(Errorf("cluster.membership.heartbeat_interval must be > 0, got {}",
                       dur(Membership.HeartbeatInterval)));
  }
  // Only emptiness is tested; the form of the prefix, such as a leading slash, is not.
  if (Membership.KeyPrefix.empty()) return fail(Error("cluster.membership.key_prefix is required"));

  // 9-10. election
  if (Election.SessionTTLSeconds < 1) {
    // This TTL is separate from the etcd lease, and no rule compares it with the membership
    // heartbeat: the defaults of 3 s here and 5 s there pass together.
    return fail(Errorf("cluster.election.session_ttl_seconds must be >= {}, got {}", 1,
                       Election.SessionTTLSeconds));
  }
  if (Election.ReCampaignDelay < Duration{0}) {
    return fail(Errorf("cluster.election.recampaign_delay must be non-negative, got {}",
                       dur(Election.ReCampaignDelay)));
  }

  // 11-12. shards
  if (Shard.VirtualNodes < 1) {
    return fail(Errorf("cluster.shard.virtual_nodes must be >= 1, got {}", Shard.VirtualNodes));
  }
  if (Shard.RebalanceCooldown < Duration{0}) {
    return fail(Errorf("cluster.shard.rebalance_cooldown must be non-negative, got {}",
                       dur(Shard.RebalanceCooldown)));
  }

  // 13-15. health
  if (Health.CheckInterval <= Duration{0}) {
    return fail(
        Errorf("cluster.health.check_interval must be > 0, got {}", dur(Health.CheckInterval)));
  }
  // The smallest count accepted is 1, here as in the sections that follow. Zero is refused and
  // doesn't mean "use the default" or "no limit".
  if (Health.FailureThreshold < 1) {
    return fail(
        Errorf("cluster.health.failure_threshold must be >= 1, got {}", Health.FailureThreshold));
  }
  if (Health.LatencyWindow < 1) {
    return fail(Errorf("cluster.health.latency_window must be >= 1, got {}", Health.LatencyWindow));
  }

  // 16-18. fail-over
  if (Failover.Cooldown < Duration{0}) {
    return fail(
        Errorf("cluster.failover.cooldown must be non-negative, got {}", dur(Failover.Cooldown)));
  }
  if (Failover.AgentBatch < 1) {
    return fail(Errorf("cluster.failover.agent_batch must be >= 1, got {}", Failover.AgentBatch));
  }
  if (Failover.JobBatch < 1) {
    return fail(Errorf("cluster.failover.job_batch must be >= 1, got {}", Failover.JobBatch));
  }

  // 19-20. recovery
  if (Recovery.ConnectTimeout <= Duration{0}) {
    return fail(Errorf("cluster.recovery.connect_timeout must be > 0, got {}",
                       dur(Recovery.ConnectTimeout)));
  }
  if (Recovery.ConnectRetries < 1) {
    return fail(
        Errorf("cluster.recovery.connect_retries must be >= 1, got {}", Recovery.ConnectRetries));
  }

  // 21. fencing
  if (Fencing.Mode != kFencingStrict && Fencing.Mode != kFencingReadOnly &&
      Fencing.Mode != kFencingGraceful) {
    return fail(Errorf("cluster.fencing.mode must be {}, {} or {}, got {}", Quote(kFencingStrict),
                       Quote(kFencingReadOnly), Quote(kFencingGraceful), Quote(Fencing.Mode)));
  }

  // 22-28. coordination channel
  if (!Coordination.ListenAddr.empty()) {
    auto hp = detail::SplitHostPort(Coordination.ListenAddr);
    if (!hp) {
      return fail(Errorf("cluster.coordination.listen_addr must be host:port, got {}: {}",
                         Quote(Coordination.ListenAddr), hp.error()));
    }
    // Only the port is required, so ":7000" passes with its host empty.
    if (hp->port.empty()) {
      return fail(Errorf("cluster.coordination.listen_addr must include a port, got {}",
                         Quote(Coordination.ListenAddr)));
    }
  }
  if (Coordination.HeartbeatInterval <= Duration{0}) {
    return fail(Errorf("cluster.coordination.heartbeat_interval must be > 0, got {}",
                       dur(Coordination.HeartbeatInterval)));
  }
  // The timeout and the interval are each held above zero but not compared with each other, so a
  // timeout longer than the interval passes.
  if (Coordination.HeartbeatTimeout <= Duration{0}) {
    return fail(Errorf("cluster.coordination.heartbeat_timeout must be > 0, got {}",
                       dur(Coordination.HeartbeatTimeout)));
  }
  if (Coordination.FailureThreshold < 1) {
    return fail(Errorf("cluster.coordination.failure_threshold must be >= 1, got {}",
                       Coordination.FailureThreshold));
  }
  if (Coordination.RetryMax < 1) {
    return fail(
        Errorf("cluster.coordination.retry_max must be >= 1, got {}", Coordination.RetryMax));
  }
  // Negative values have to go first, because the comparison below would accept a base of -2 s
  // with a maximum of -1 s. The message covers both keys and doesn't say which one is at fault.
  if (Coordination.RetryBaseDelay < Duration{0} || Coordination.RetryMaxDelay < Duration{0}) {
    return fail(Error("cluster.coordination retry delays must be non-negative"));
  }
  // Equal delays pass. With the default maximum of 2 s, raising only the base to 3 s fails until
  // the maximum is raised as well.
  if (Coordination.RetryMaxDelay < Coordination.RetryBaseDelay) {
    return fail(Errorf("cluster.coordination.retry_base_delay ({}) must be <= retry_max_delay ({})",
                       dur(Coordination.RetryBaseDelay), dur(Coordination.RetryMaxDelay)));
  }

  // 29. shutdown
  if (Shutdown.Timeout <= Duration{0}) {
    // Stricter than GracefulShutdown::New, which replaces a zero or negative timeout with its own
    // default instead of refusing it.
    return fail(Errorf("cluster.shutdown.timeout must be > 0, got {}", dur(Shutdown.Timeout)));
  }

  // 30. lease against heartbeat, the heartbeat rounded up to whole seconds
  const int64_t ns = Membership.HeartbeatInterval.count();
  const int64_t per_second = kSecond.count();
  // The lease is given in whole seconds, so a part of a second counts as a full one: 5 s stays 5,
  // 5.5 s becomes 6 and 500 ms becomes 1. Cutting the fraction off would turn 5.5 s into 5 and
  // allow a lease of 15 s, less than three real heartbeats (16.5 s).
  const int64_t heartbeat_s = ns / per_second + (ns % per_second != 0 ? 1 : 0);
  // The defaults sit exactly on the bound: 15 >= 3 x 5. Raising the heartbeat even slightly above
  // 5 s therefore needs a lease of at least 18 s.
  if (Etcd.LeaseTTLSeconds < kLeaseHeartbeatFactor * heartbeat_s) {
    return fail(Errorf(
        "cluster.etcd.lease_ttl_seconds ({}) must be >= {}x cluster.membership.heartbeat_interval "
        "({} ≈ {}s) to avoid leader flapping",
        Etcd.LeaseTTLSeconds, kLeaseHeartbeatFactor, dur(Membership.HeartbeatInterval),
        heartbeat_s));
  }
  return Ok();
}

// ---- field tables ----

namespace detail {

// The pointer argument is never read; its type alone selects the overload, here and in the
// functions below. The table is a function-local static, built on the first call and then shared,
// and the language makes that first construction thread-safe. Neither key gets a default in this
// table.
const Table<ClusterNodeConfig>& FieldsOf(const ClusterNodeConfig*) {
  static const Table<ClusterNodeConfig> t{
      Key("name", &ClusterNodeConfig::Name),
      Key("advertise_addr", &ClusterNodeConfig::AdvertiseAddr),
  };
  return t;
}

// The defaults choose embedded mode and fill the four keys it requires, so Validate's mode check
// passes without user input. Both default URLs are on the loopback address, which other machines
// can't reach.
const Table<ClusterEtcdConfig>& FieldsOf(const ClusterEtcdConfig*) {
  // The three URL lists are marked for masking, since a URL can carry a user name and password. A
  // new key that holds URLs needs the same wrapper.
  static const Table<ClusterEtcdConfig> t{
      Key("mode", &ClusterEtcdConfig::Mode, std::string(kEtcdModeEmbedded)),
      Key("name", &ClusterEtcdConfig::Name, "qmhub-1"),
      Key("data_dir", &ClusterEtcdConfig::DataDir, "./data/etcd"),
      Masked(Key("client_urls", &ClusterEtcdConfig::ClientURLs, {"http://127.0.0.1:2379"}),
             Redaction::kURL),
      Masked(Key("peer_urls", &ClusterEtcdConfig::PeerURLs, {"http://127.0.0.1:2380"}),
             Redaction::kURL),
      Masked(Key("endpoints", &ClusterEtcdConfig::Endpoints), Redaction::kURL),
      Key("lease_ttl_seconds", &ClusterEtcdConfig::LeaseTTLSeconds, 15),
      Key("dial_timeout", &ClusterEtcdConfig::DialTimeout, 5 * kSecond),
      Key("auto_sync_interval", &ClusterEtcdConfig::AutoSyncInterval, 5 * kMinute),
      // Off, unlike the server's TLS.
      Key("tls", &ClusterEtcdConfig::TLS, TLSConfig{}),
  };
  return t;
}

const Table<ClusterMembershipConfig>& FieldsOf(const ClusterMembershipConfig*) {
  // The 5 s heartbeat is tied to the 15 s lease in the etcd table through rule 30 of Validate;
  // change one and the other has to be checked.
  static const Table<ClusterMembershipConfig> t{
      Key("heartbeat_interval", &ClusterMembershipConfig::HeartbeatInterval, 5 * kSecond),
      Key("key_prefix", &ClusterMembershipConfig::KeyPrefix, "/qmhub/cluster"),
  };
  return t;
}

const Table<ClusterElectionConfig>& FieldsOf(const ClusterElectionConfig*) {
  // The first key is a plain count of seconds, the second a Duration, so their values are not
  // written the same way in code.
  static const Table<ClusterElectionConfig> t{
      Key("session_ttl_seconds", &ClusterElectionConfig::SessionTTLSeconds, 3),
      Key("recampaign_delay", &ClusterElectionConfig::ReCampaignDelay, kSecond),
  };
  return t;
}

const Table<ClusterShardConfig>& FieldsOf(const ClusterShardConfig*) {
  // Defaults have to satisfy Validate themselves, or a section with nothing set but enabled would
  // fail. virtual_nodes, for example, can't be lowered to 0 here.
  static const Table<ClusterShardConfig> t{
      Key("virtual_nodes", &ClusterShardConfig::VirtualNodes, 150),
      Key("rebalance_cooldown", &ClusterShardConfig::RebalanceCooldown, 5 * kSecond),
  };
  return t;
}

const Table<ClusterHealthConfig>& FieldsOf(const ClusterHealthConfig*) {
  static const Table<ClusterHealthConfig> t{
      Key("check_interval", &ClusterHealthConfig::CheckInterval, 5 * kSecond),
      Key("failure_threshold", &ClusterHealthConfig::FailureThreshold, 3),
      Key("latency_window", &ClusterHealthConfig::LatencyWindow, 100),
  };
  return t;
}

const Table<ClusterFailoverConfig>& FieldsOf(const ClusterFailoverConfig*) {
  static const Table<ClusterFailoverConfig> t{
      Key("cooldown", &ClusterFailoverConfig::Cooldown, 10 * kSecond),
      Key("agent_batch", &ClusterFailoverConfig::AgentBatch, 100),
      Key("job_batch", &ClusterFailoverConfig::JobBatch, 50),
  };
  return t;
}

const Table<ClusterRecoveryConfig>& FieldsOf(const ClusterRecoveryConfig*) {
  static const Table<ClusterRecoveryConfig> t{
      Key("connect_timeout", &ClusterRecoveryConfig::ConnectTimeout, 5 * kSecond),
      Key("connect_retries", &ClusterRecoveryConfig::ConnectRetries, 3),
  };
  return t;
}

const Table<ClusterFencingConfig>& FieldsOf(const ClusterFencingConfig*) {
  // The default has to stay one of the three modes that Validate compares against.
  static const Table<ClusterFencingConfig> t{
      Key("mode", &ClusterFencingConfig::Mode, std::string(kFencingReadOnly)),
  };
  return t;
}

const Table<ClusterCoordinationConfig>& FieldsOf(const ClusterCoordinationConfig*) {
  // listen_addr gets no default, and Validate skips its address check while it is empty. The two
  // retry delays have to keep their order: 100 ms is at or below 2 s.
  static const Table<ClusterCoordinationConfig> t{
      Key("listen_addr", &ClusterCoordinationConfig::ListenAddr),
      Key("heartbeat_interval", &ClusterCoordinationConfig::HeartbeatInterval, 5 * kSecond),
      Key("heartbeat_timeout", &ClusterCoordinationConfig::HeartbeatTimeout, 2 * kSecond),
      Key("failure_threshold", &ClusterCoordinationConfig::FailureThreshold, 3),
      Key("retry_max", &ClusterCoordinationConfig::RetryMax, 4),
      Key("retry_base_delay", &ClusterCoordinationConfig::RetryBaseDelay, 100 * kMillisecond),
      Key("retry_max_delay", &ClusterCoordinationConfig::RetryMaxDelay, 2 * kSecond),
  };
  return t;
}

const Table<ClusterShutdownConfig>& FieldsOf(const ClusterShutdownConfig*) {
  // The same 30 s as kDefaultShutdownTimeout in the cluster code, but written separately, so
  // changing one leaves the other as it was.
  static const Table<ClusterShutdownConfig> t{
      Key("timeout", &ClusterShutdownConfig::Timeout, 30 * kSecond),
  };
  return t;
}

const Table<ClusterConfig>& FieldsOf(const ClusterConfig*) {
  // The nested sections are listed without a default, as theirs are kept in their own tables
  // above. enabled starts as false, so an untouched section passes Validate at its first line.
  static const Table<ClusterConfig> t{
      Key("enabled", &ClusterConfig::Enabled, false),
      Key("node", &ClusterConfig::Node),
      Key("etcd", &ClusterConfig::Etcd),
      Key("membership", &ClusterConfig::Membership),
      Key("election", &ClusterConfig::Election),
      Key("shard", &ClusterConfig::Shard),
      Key("health", &ClusterConfig::Health),
      Key("failover", &ClusterConfig::Failover),
      Key("recovery", &ClusterConfig::Recovery),
      Key("fencing", &ClusterConfig::Fencing),
      Key("coordination", &ClusterConfig::Coordination),
      Key("shutdown", &ClusterConfig::Shutdown),
  };
  return t;
}

}  // namespace detail

}  // namespace qmhub::config
