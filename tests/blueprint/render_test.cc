/*
 * Covers the steps between a blueprint manifest and the state file that is applied: picking an
 * entrypoint, rendering its template, switching features, dropping the states of disabled features
 * and prefixing ids with a namespace. Each step is tested on its own with small YAML texts, and
 * its output is compared with exact ids, values or messages. Filtering and namespacing must return
 * new files, so the tests also look at the input after the call.
 */
#include "blueprint/render.h"

#include <string>

#include <gtest/gtest.h>

#include "blueprint_testing.h"
#include "statemgmt/parser.h"

namespace qmhub::blueprint {
namespace {

using testing::BlueprintDir;

// Here the text holds top-level keys, placed after a fixed metadata line. The manifest is decoded
// but not validated.
Manifest manifest(const std::string& more) {
  auto m = Decode("metadata: {name: web, version: 1.0.0}\n" + more, "test.yaml");
  EXPECT_TRUE(m) << m.error().message();
  return *m;
}

statemgmt::StateFile parse(const std::string& yaml) {
  auto f = statemgmt::Parse(yaml);
  EXPECT_TRUE(f) << f.error().message();
  return *f;
}

// Keeps the order of the declarations, so the comparisons below check order as well as membership.
std::vector<std::string> ids(const statemgmt::StateFile& f) {
  std::vector<std::string> out;
  for (const auto& d : f.Declarations) out.push_back(d->ID);
  return out;
}

TEST(Features, Evaluate) {
  Manifest m = manifest("features: {tls: {default: true}, gzip: {}}\n");
  struct Case {
    std::vector<std::string> enable, disable;
    std::string err;  // "" for success
    FeatureMap want;
  };
  // Naming a feature twice in one list is harmless, and disable overrides a default of true. gzip
  // has no default and counts as off. When both features conflict, the error names just one of
  // them, gzip.
  const Case cases[] = {
      {{}, {}, "", {{"tls", true}, {"gzip", false}}},
      {{"gzip", "gzip"}, {"tls"}, "", {{"tls", false}, {"gzip", true}}},
      {{"tls"}, {"tls"}, "blueprint: feature both enabled and disabled: \"tls\"", {}},
      {{"gzip", "tls"}, {"tls", "gzip"}, "blueprint: feature both enabled and disabled: \"gzip\"", {}},
      {{"brotli"}, {}, "blueprint: unknown feature: \"brotli\"", {}},
      {{}, {"brotli"}, "blueprint: unknown feature: \"brotli\"", {}},
  };
  for (const Case& c : cases) {
    auto f = EvaluateFeatures(m, c.enable, c.disable);
    if (c.err.empty()) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(*f, c.want);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.err);
    }
  }
  EXPECT_TRUE(Is(EvaluateFeatures(m, {"tls"}, {"tls"}).error(), kErrFeatureEnabledAndDisabled));
  EXPECT_TRUE(Is(EvaluateFeatures(m, {"x"}, {}).error(), kErrUnknownFeature));
}

TEST(Features, Filter) {
  Manifest m = manifest(
      "features:\n"
      "  a: {states: [\"file:/shared\", \"file:/a\", \"file:/nowhere\"]}\n"
      "  b: {states: [\"file:/shared\"]}\n");
  // /free belongs to no feature but requires /a, which feature a controls.
  statemgmt::StateFile f = parse(
      "metadata: {name: x}\nfile:\n  /a: {state: present}\n  /shared: {state: present}\n"
      "  /free: {state: present, require: [{file: /a}]}\n");
  auto kept = [&](bool a, bool b) { return ids(FilterStateFile(f, m, {{"a", a}, {"b", b}})); };
  // /free stays although the /a it requires is gone: filtering looks at the declaration's own id
  // and not at its references.
  EXPECT_EQ(kept(false, false), (std::vector<std::string>{"file:/free"}));
  // /shared is listed by both features, and one enabled feature is enough to keep it.
  EXPECT_EQ(kept(false, true), (std::vector<std::string>{"file:/shared", "file:/free"}));
  EXPECT_EQ(kept(true, false), (std::vector<std::string>{"file:/a", "file:/shared", "file:/free"}));
  EXPECT_EQ(FilterStateFile(f, m, {}).Metadata.Name, "x");
  // The one id of the states that the file does not have.
  EXPECT_EQ(UnmatchedFeatureStates(f, m), (std::vector<UnmatchedFeatureState>{{"a", "file:/nowhere"}}));
  // The input is left as it was.
  EXPECT_EQ(f.Declarations.size(), 3u);
}

TEST(Namespace, IdsAndRequisites) {
  // The require list mixes one reference that can be resolved in this file with four entries that
  // must survive unchanged: an id not declared here, a name that is not a string, a bare string
  // and a map with two keys.
  statemgmt::StateFile f = parse(R"(
file:
  /etc/motd: {state: present}
pkg:
  nginx:
    state: installed
    require: [{file: /etc/motd}, {file: /elsewhere}, {pkg: 5}, plain, {a: b, c: d}]
    watch_in: [{pkg: nginx}]
    onchanges: {file: /etc/motd}
    other: [{file: /etc/motd}]
)");
  auto ns = Namespace(f, "web");
  ASSERT_TRUE(ns) << ns.error().message();
  // The prefix web/ goes between module and name. The name /etc/motd brings its own slash, hence
  // the double one.
  EXPECT_EQ(ids(*ns), (std::vector<std::string>{"file:web//etc/motd", "pkg:web/nginx"}));
  const statemgmt::Declaration& pkg = *ns->Declarations[1];
  // Only the ID is prefixed. Name still holds what the module acts on, here the package nginx.
  EXPECT_EQ(pkg.Name, "nginx");
  EXPECT_EQ(pkg.Module, "pkg");
  EXPECT_EQ(pkg.State, "installed");
  const Dynamic::List& req = pkg.Params.at("require").AsList();
  EXPECT_EQ(req[0], Dynamic(Dynamic::Map{{"file", "web//etc/motd"}}));
  // A reference to a declaration of another file stays as written, as do
  // values that are not references.
  EXPECT_EQ(req[1], Dynamic(Dynamic::Map{{"file", "/elsewhere"}}));
  EXPECT_EQ(req[2], Dynamic(Dynamic::Map{{"pkg", 5}}));
  EXPECT_EQ(req[3], Dynamic("plain"));
  EXPECT_EQ(req[4], f.Declarations[1]->Params.at("require").AsList()[4]);
  EXPECT_EQ(pkg.Params.at("watch_in").AsList()[0], Dynamic(Dynamic::Map{{"pkg", "web/nginx"}}));
  // onchanges is a known kind of reference elsewhere, but here it is a single map and not a list,
  // so it is left alone. other is a list of the right shape under a key that is not a requisite.
  EXPECT_EQ(pkg.Params.at("onchanges"), f.Declarations[1]->Params.at("onchanges"));
  EXPECT_EQ(pkg.Params.at("other"), f.Declarations[1]->Params.at("other"));
  // The input is untouched.
  EXPECT_EQ(f.Declarations[0]->ID, "file:/etc/motd");

  auto bad = Namespace(f, "Web");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrInvalidNamespace));
  EXPECT_EQ(bad.error().message(), "blueprint: invalid namespace: \"Web\" must match ^[a-z][a-z0-9-]*$");

  EXPECT_EQ(namespaceID("pkg:nginx", "web"), "pkg:web/nginx");
  EXPECT_EQ(namespaceID("loose", "web"), "web/loose");
  // The split is at the first colon: module a, name b:c. An id without a colon has no module, so
  // the prefix goes in front of the whole id.
  EXPECT_EQ(namespaceID("a:b:c", "web"), "a:web/b:c");
  // The reverse step cuts the module and its colon off the front, and returns an id without them
  // as it is.
  EXPECT_EQ(nsName("pkg:web/nginx", "pkg"), "web/nginx");
  EXPECT_EQ(nsName("web/loose", "pkg"), "web/loose");
}

TEST(RenderState, ParamsFeaturesAndErrors) {
  auto out = RenderState(
      "{{ range .Params.users }}user:\n  {{ . | upper }}: {}\n{{ end }}"
      "{{ if .Features.tls }}tls{{ end }}",
      {{"users", Dynamic::List{"ann"}}}, {{"tls", true}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "user:\n  ANN: {}\ntls");

  // A parameter that was not passed is an error during execution, not empty text. The unclosed
  // action below already fails at parsing, which the prefix tells apart.
  auto missing = RenderState("port: {{ .Params.port }}", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("blueprint: render state: statemgmt: render: execute: "))
      << missing.error().message();
  auto unparsable = RenderState("{{ .Params.port ", {}, {});
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().message().starts_with("blueprint: render state: statemgmt: render: parse: "));

  // With a default the parameter renders.
  Manifest m = manifest("parameters: {port: {type: integer, default: 8080}}\n");
  // RenderState sees just the maps it is given, so the default has to be taken from the manifest
  // by the caller.
  auto rp = RenderState("{{ .Params.port }}", {{"port", m.Parameters.at("port").Default}}, {});
  ASSERT_TRUE(rp);
  EXPECT_EQ(*rp, "8080");
}

TEST(Entrypoints, Resolve) {
  BlueprintDir dir;
  dir.Write("init.yaml", "default text");
  dir.Write("undo.yaml", "rollback text");
  dir.Write("sub/tune.yaml", "tune text");
  dir.Write("abs.yaml", "abs text");
  // The named entry rollback collides with the rollback key. The case below expects undo.yaml, so
  // the key wins and never.yaml is not read.
  Manifest m = manifest(
      "entrypoints: {default: init.yaml, rollback: undo.yaml, named: {tune: ./sub/x/../tune.yaml, "
      "abs: /abs.yaml, up: ../outside.yaml, gone: gone.yaml, rollback: never.yaml}}\n");
  // Entrypoint paths are resolved against SourcePath, which is set by hand because the manifest
  // was decoded from a string.
  m.SourcePath = dir.path();

  struct Case {
    std::string selector, path, content;
  };
  const Case cases[] = {
      {"", "init.yaml", "default text"},
      {"rollback", "undo.yaml", "rollback text"},
      {"tune", "./sub/x/../tune.yaml", "tune text"},
      // An absolute-looking path stays below the directory.
      {"abs", "/abs.yaml", "abs text"},
  };
  for (const Case& c : cases) {
    auto e = resolveEntrypoint(m, c.selector);
    ASSERT_TRUE(e) << c.selector << ": " << e.error().message();
    // Path is returned as the manifest spells it, not in cleaned form. The test creates no sub/x,
    // so tune is found because x/.. is cancelled in the text before the file is opened.
    EXPECT_EQ(e->Path, c.path);
    EXPECT_EQ(e->Content, c.content);
  }
  // The default entrypoint is selected by an empty selector; the word default is looked up like
  // any other name and is not defined.
  auto def = resolveEntrypoint(m, "default");
  ASSERT_FALSE(def);
  EXPECT_TRUE(Is(def.error(), kErrEntrypointNotDefined));
  EXPECT_EQ(def.error().message(), "blueprint: entrypoint not defined: \"default\"");

  // A defined entrypoint whose file is missing gives a read error with the joined path, not
  // kErrEntrypointNotDefined.
  auto gone = resolveEntrypoint(m, "gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("blueprint: read entrypoint \"gone\" (" + dir.path() +
                                                 "/gone.yaml): "))
      << gone.error().message();
  auto up = resolveEntrypoint(m, "up");
  ASSERT_FALSE(up);
  std::string parent = std::filesystem::path(dir.path()).parent_path().string();
  EXPECT_TRUE(up.error().message().starts_with("blueprint: read entrypoint \"up\" (" + parent +
                                               "/outside.yaml): "))
      << up.error().message();

  Manifest no_rollback = manifest("entrypoints: {default: init.yaml}\n");
  no_rollback.SourcePath = dir.path();
  // A missing rollback is an error and does not fall back to the default entrypoint.
  EXPECT_EQ(resolveEntrypoint(no_rollback, "rollback").error().message(),
            "blueprint: entrypoint not defined: \"rollback\"");

  // Joining works on the text alone. Each .. removes the segment before it, repeated and trailing
  // slashes collapse, and a .. at the root has no effect: /a with ../../../z becomes /z.
  EXPECT_EQ(joinBelow("/a/b", "../c"), "/a/c");
  EXPECT_EQ(joinBelow("/a", "/x//y/"), "/a/x/y");
  EXPECT_EQ(joinBelow("/a", "../../../z"), "/z");
}

}  // namespace
}  // namespace qmhub::blueprint
