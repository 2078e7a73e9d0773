/*
 * Brings up the webhook side of GitOps and takes it down again. startGitOps opens the two SQLite
 * stores, builds the roll-back engine on the first, turns the configured sources into
 * authenticators and starts the receiver last. Until a runtime object holds the stores, the error
 * paths close them by hand; after that they call stop(), which therefore has to work on a runtime
 * without a receiver. GitOpsRESTResource hands the same engine and verification store to the REST
 * handler.
 */
#include "app/gitops_startup.h"

#include <utility>

#include "config/config.h"
#include "config/events.h"
#include "dbutil/sqlite.h"
#include "gitops/git_executor.h"
#include "gitops/gitexec.h"
#include "gitops/rest.h"
#include "kit/files.h"
#include "kit/text.h"
#include "masterkey/masterkey.h"

namespace qmhub::app {
namespace {

constexpr std::string_view kDataDir = "data";
constexpr std::string_view kRollbackFile = "rollback.db";
constexpr std::string_view kVerificationsFile = "verifications.db";

// "rollback.db" becomes "data/rollback.db". SQLite does not create missing directories, so
// startGitOps makes the directory before it opens either path.
std::string dataFile(std::string_view name) {
  return std::string(kDataDir) + "/" + std::string(name);
}

}  // namespace

// The null checks matter: startGitOps calls this on its own failures, before WebhookReceiver is
// set. The members stay set afterwards, and whoever still shares a store keeps the object but
// finds it closed.
void gitOpsRuntime::stop(const Context& ctx, const logging::Logger& log) {
  if (WebhookReceiver) {
    if (auto st = WebhookReceiver->Stop(ctx); !st) {
      log.Warn(ctx, "gitops webhook: stop", logging::Err(st.error()));
    }
  }
  if (RollbackStore) {
    if (auto st = RollbackStore->Close(); !st) {
      log.Warn(ctx, "gitops rollback store: close", logging::Err(st.error()));
    }
  }
  // The same object as Verifications, so it is closed once, through this pointer.
  if (VerificationsDB) {
    if (auto st = VerificationsDB->Close(); !st) {
      log.Warn(ctx, "gitops verification store: close", logging::Err(st.error()));
    }
  }
}

// The match is exact, so case counts: "github" is found, while "GitHub" or an empty string gets
// the error.
Result<gitops::Provider> providerFromString(std::string_view text) {
  for (const gitops::Provider* p : {&gitops::kProviderArgoCD, &gitops::kProviderFlux,
                                    &gitops::kProviderGitHub, &gitops::kProviderGitLab}) {
    if (p->String() == text) return *p;
  }
  return Unexpected(Errorf("gitops webhook: unknown provider {}", Quote(text)));
}

Result<std::map<gitops::Provider, gitops::AuthSpec>> authSpecsFromConfig(
    const std::map<std::string, config::GitOpsSourceAuthConfig>& sources) {
  std::map<gitops::Provider, gitops::AuthSpec> out;
  // One unknown name fails the whole section: with "flux" and "foo", flux is stored first, then
  // foo returns the error and the partial map is dropped. No sources at all give an empty map, not
  // an error.
  for (const auto& [name, src] : sources) {
    auto p = providerFromString(name);
    if (!p) return Unexpected(p.error());
    out[*p] = gitops::AuthSpec{.Method = src.Method,
                               .Secret = src.Secret,
                               .SignatureHeader = src.SignatureHeader,
                               .HeaderPrefix = src.HeaderPrefix,
                               .RequireScheme = src.RequireScheme};
  }
  return out;
}

// Returns the source text unresolved; startGitOps resolves it.
std::string rollbackKeySource(const config::Config& cfg) {
  if (!cfg.Identity.EncryptionKey.empty()) return cfg.Identity.EncryptionKey;
  if (cfg.Secrets.Enabled) {
    for (const auto& b : cfg.Secrets.Backends) {
      // A backend without a File part, or with an empty master key there, is passed over and the
      // search goes on to the next one.
      if (b.File && !b.File->MasterKey.empty()) return b.File->MasterKey;
    }
  }
  return "";
}

Result<std::shared_ptr<gitOpsRuntime>> startGitOps(
    const Context& ctx, const config::GitOpsWebhookConfig& cfg,
    std::shared_ptr<events::EventPublisher> publisher, const logging::Logger& log,
    std::string_view keySource) {
  // Success with a null pointer: callers must test the pointer as well as the result. Nothing has
  // been created on disk at this point.
  if (!cfg.Enabled) return std::shared_ptr<gitOpsRuntime>();
  if (auto st = MakeDirs(std::string(kDataDir), 0750); !st) {
    return Unexpected(Wrap(st.error(), "gitops: data dir"));
  }
  std::optional<masterkey::Key> seal;
  if (!keySource.empty()) {
    auto key = masterkey::Resolve(keySource);
    // A key that is configured but cannot be resolved ends the start; it does not fall back to
    // keeping tokens in memory.
    if (!key) return Unexpected(Wrap(key.error(), "gitops rollback: master key"));
    log.Info("gitops rollback: git access tokens sealed at rest",
             logging::Str("key_fingerprint", key->Fingerprint()));
    seal = std::move(*key);
  } else {
    log.Warn(
        "gitops rollback: no master key configured (identity.encryption_key); git access tokens "
        "of roll-backs are kept in memory only and lost at restart");
  }
  // Both files are the owner's alone; a looser one left from before is
  // tightened and named in the log.
  const dbutil::Option tightenedLog = dbutil::WithTightenedLog(log, "gitops");
  // Without a key source seal is still empty here, which is the memory-only case warned about
  // above.
  auto rb_store =
      gitops::rollback::NewSQLiteStore(dataFile(kRollbackFile), {tightenedLog}, std::move(seal));
  if (!rb_store) return Unexpected(Wrap(rb_store.error(), "gitops rollback: store"));
  std::shared_ptr<gitops::rollback::SQLiteStore> rollback_store = std::move(*rb_store);

  auto v_store =
      gitops::verification::NewSQLiteResultStore(dataFile(kVerificationsFile), {tightenedLog});
  if (!v_store) {
    (void)rollback_store->Close();  // the failure being returned is the one to report
    return Unexpected(Wrap(v_store.error(), "gitops verification: store"));
  }
  std::shared_ptr<gitops::verification::SQLiteResultStore> verifications = std::move(*v_store);

  // No post-verifier: a roll-back never enters verification.
  std::shared_ptr<gitops::rollback::Engine> engine =
      gitops::rollback::NewEngine(rollback_store, {gitops::rollback::WithLogger(log)});
  auto client = std::make_shared<gitops::gitexec::Client>(gitops::gitexec::ClientOptions{});
  if (auto st =
          engine->RegisterExecutor(std::make_shared<gitops::rollback::GitRevertExecutor>(client));
      !st) {
    (void)rollback_store->Close();  // the failure being returned is the one to report
    (void)verifications->Close();  // the failure being returned is the one to report
    return Unexpected(Wrap(st.error(), "gitops rollback: register git executor"));
  }

  // From here on the runtime holds both stores, so a failure below needs only rt->stop() to close
  // them.
  auto rt = std::make_shared<gitOpsRuntime>();
  rt->Rollback = engine;
  rt->RollbackStore = rollback_store;
  rt->Verifications = verifications;
  rt->VerificationsDB = verifications;
  rt->Publisher = publisher;

  auto specs = authSpecsFromConfig(cfg.Sources);
  if (!specs) {
    rt->stop(ctx, log);
    return Unexpected(Wrap(specs.error(), "gitops webhook: auth specs"));
  }
  auto auths = gitops::BuildAuthenticators(*specs);
  if (!auths) {
    rt->stop(ctx, log);
    return Unexpected(Wrap(auths.error(), "gitops webhook: build authenticators"));
  }
  gitops::ReceiverConfig rcfg{.Addr = cfg.Addr,
                              .Path = cfg.Path,
                              .MaxBodyBytes = cfg.MaxBodyBytes,
                              .Authenticators = std::move(*auths),
                              .Emitter = nullptr,
                              .EventSource = ""};
  // The emitter gets a raw pointer, which is why the runtime keeps a shared one. Without a
  // publisher Emitter stays null.
  if (publisher) rcfg.Emitter = std::make_shared<gitops::PublisherEmitter>(publisher.get());
  // The built-in handlers; a failure to register one ends the start.
  auto registry = std::make_shared<gitops::Registry>();
  if (auto st = gitops::RegisterAll(*registry); !st) {
    rt->stop(ctx, log);
    return Unexpected(Wrap(st.error(), "gitops webhook: register handlers"));
  }
  auto receiver = gitops::Receiver::New(std::move(rcfg), std::move(registry), log);
  if (!receiver) {
    rt->stop(ctx, log);
    return Unexpected(Wrap(receiver.error(), "gitops webhook: new receiver"));
  }
  // The runtime does not hold the receiver until Start succeeds, so rt->stop() would not reach it;
  // a half-started one has to be stopped here first.
  if (auto st = (*receiver)->Start(ctx); !st) {
    (void)(*receiver)->Stop(ctx);  // the failure being returned is the one to report
    rt->stop(ctx, log);
    return Unexpected(Wrap(st.error(), "gitops webhook: start"));
  }
  rt->WebhookReceiver = std::move(*receiver);
  log.Info("gitops webhook receiver started", logging::Str("addr", rt->WebhookReceiver->Addr()),
           logging::Str("path", cfg.Path));
  return rt;
}

// The runtime is read once, during this call. The returned function shares ownership of the
// handler, so the handler lives as long as the routes' registrar does.
server::RouteRegistrar GitOpsRESTResource(const std::shared_ptr<gitOpsRuntime>& rt) {
  auto handler = std::make_shared<gitops::rest::Handler>(gitops::rest::Providers{
      .Rollback = rt ? rt->Rollback : nullptr, .Verifications = rt ? rt->Verifications : nullptr});
  return [handler](http::Router& r) { return handler->Register(r); };
}

}  // namespace qmhub::app
