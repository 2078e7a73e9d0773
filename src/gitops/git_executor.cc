/*
 * Carries out a roll-back by turning configuration and request into calls on a GitClient. Execute
 * reads the settings, resolves the target revision, has the client revert to it and reports the
 * outcome, success or failure, in one result with its duration. The two revision lookups read the
 * same settings and pass on the client's answer or error. All three check for the client first, so
 * a missing client is reported before a faulty configuration.
 */
#include "gitops/git_executor.h"

namespace qmhub::gitops::rollback {

namespace {

// Falls back without an error when the key is missing, its value is not text or the text is empty:
// a branch of "" gives "main".
std::string textOr(const Config& config, std::string_view key, std::string fallback) {
  auto it = config.find(key);
  if (it == config.end()) return fallback;
  const std::string* s = it->second.IfString();
  return s != nullptr && !s->empty() ? *s : fallback;
}

}  // namespace

qmhub::Result<GitSettings> gitCfg(const Config& config) {
  auto url = cfgString(config, "repo_url");
  if (!url) return Unexpected(url.error());
  return GitSettings{*url, textOr(config, "branch", "main"), textOr(config, "auth_token", "")};
}

qmhub::Result<std::string> GitRevertExecutor::GetLastKnownGood(const Context& ctx,
                                                               const Config& config,
                                                               const Request&) {
  if (!client_) return Unexpected(qmhub::Error(kErrExecutorClientNotConfigured));
  auto cfg = gitCfg(config);
  if (!cfg) return Unexpected(cfg.error());
  return client_->LastKnownGood(ctx, cfg->RepoURL, cfg->Branch, cfg->Token);
}

qmhub::Result<std::string> GitRevertExecutor::GetPreviousRevision(const Context& ctx,
                                                                  const Config& config,
                                                                  const Request&) {
  if (!client_) return Unexpected(qmhub::Error(kErrExecutorClientNotConfigured));
  auto cfg = gitCfg(config);
  if (!cfg) return Unexpected(cfg.error());
  return client_->PreviousRevision(ctx, cfg->RepoURL, cfg->Branch, cfg->Token);
}

rollback::Result GitRevertExecutor::Execute(const Context& ctx, const Config& config,
                                            const Request& request) {
  Time start = Time::Now();
  if (!client_) return failf(start, kErrExecutorClientNotConfigured, "git: no client configured");
  auto cfg = gitCfg(config);
  if (!cfg) return failf(start, cfg.error(), "git: " + cfg.error().message());
  auto target = resolveTarget(ctx, *this, config, request);
  if (!target) {
    return failf(start, target.error(), "git: resolve target: " + target.error().message());
  }
  // With no reason and the target v1.2 the commit message is "Revert: rollback to v1.2".
  std::string reason = request.Reason.empty() ? "rollback to " + *target : request.Reason;
  GitRevertRequest req{cfg->RepoURL, cfg->Branch, *target, "Revert: " + reason, cfg->Token};
  auto out = client_->Revert(ctx, req);
  if (!out) return failf(start, out.error(), "git: revert failed: " + out.error().message());
  rollback::Result res;
  res.Success = true;
  // The client's ToRevision is the resolved commit hash, whereas *target may still be a tag or
  // another revision expression.
  res.Message = "git: reverted " + cfg->Branch + " to " + out->ToRevision;
  res.FromRevision = out->FromRevision;
  res.ToRevision = out->ToRevision;
  res.Data = Dynamic::Map{{"new_commit", out->NewCommit}, {"branch", cfg->Branch}};
  res.Duration = Time::Now().Sub(start);
  return res;
}

}  // namespace qmhub::gitops::rollback
