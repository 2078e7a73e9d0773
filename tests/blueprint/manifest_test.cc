/*
 * Checks how manifest YAML becomes a record and which mistakes are refused. Load is given real
 * files in a temporary directory, to cover paths and strict decoding, while Decode followed by
 * Validate works on strings, to cover the rules. A decoding error names the file, whereas Validate
 * gathers its messages under one sentinel in a fixed order, so those tests compare the wording and
 * the sequence. The rule table adds one part at a time to a sound minimal manifest.
 */
#include "blueprint/manifest.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "blueprint_testing.h"

namespace qmhub::blueprint {
namespace {

using testing::BlueprintDir;
using testing::MinimalManifest;

// The messages a Validate failure joined, in order.
std::vector<std::string> messages(const Error& err) {
  std::vector<std::string> out;
  // "%w (%s): %w": the sentinel, then the joined messages.
  EXPECT_EQ(err.causes().size(), 2u) << err.message();
  // The check above does not end the function, so this keeps the index below in range. The empty
  // list then fails the caller's count as well.
  if (err.causes().size() != 2) return out;
  for (const Error& e : err.causes()[1].causes()) out.push_back(e.message());
  return out;
}

// A decoding error is returned as it came, so a test that sees the invalid manifest text also
// knows that decoding passed. test.yaml is only a name handed to Decode; the content comes from
// the argument.
Result<Manifest> decodeAndValidate(const std::string& yaml) {
  auto m = Decode(yaml, "test.yaml");
  if (!m) return m;
  if (auto st = m->Validate(); !st) return Unexpected(st.error());
  return m;
}

TEST(ManifestLoad, DecodesEveryRecord) {
  BlueprintDir dir;
  dir.Manifest(R"(
metadata:
  name: web
  version: 1.2.0
  description: Web server
  labels: {tier: front}
compatibility: {min_quillmar_version: 0.9.0, platforms: [linux]}
dependencies: {requires: [base], requires_before: [net]}
features:
  tls: {description: TLS, default: true, states: ["file:/etc/tls.conf"]}
entrypoints: {default: init.yaml, rollback: undo.yaml, named: {tune: tune.yaml}}
parameters:
  port: {type: integer, default: 8080, required: true, min: 1, max: 65535.5}
  mode: {type: string, enum: [a, 1, {x: y}], pattern: "^[a-z]+$"}
  pw: {type: string, source: secret, sensitive: true}
  cfg: {type: object, default: {anything: [1, 2], goes: here}}
outputs:
  url: {description: URL, value: "http://{{ .Params.port }}"}
hooks: {pre_apply: [a.yaml], post_apply: [b.yaml], pre_rollback: [c.yaml], post_rollback: [d.yaml]}
)");
  auto m = Load(dir.path());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->SourcePath, dir.path());
  EXPECT_EQ(m->Metadata.Name, "web");
  EXPECT_EQ(m->Metadata.Labels.at("tier"), "front");
  EXPECT_EQ(m->Compatibility.Platforms, std::vector<std::string>{"linux"});
  EXPECT_EQ(m->Dependencies.RequiresBefore, std::vector<std::string>{"net"});
  EXPECT_TRUE(m->Features.at("tls").Default);
  EXPECT_EQ(m->Features.at("tls").States, std::vector<std::string>{"file:/etc/tls.conf"});
  EXPECT_EQ(m->Entrypoints.Named.at("tune"), "tune.yaml");
  const ParamSpec& port = m->Parameters.at("port");
  // The default stays an integer, while both limits are read as floating point: 1 becomes 1.0.
  EXPECT_EQ(port.Default, Dynamic(8080));
  EXPECT_EQ(port.Min, 1.0);
  EXPECT_EQ(port.Max, 65535.5);
  // No limit is different from a limit of zero, so an unset min holds no value.
  EXPECT_FALSE(m->Parameters.at("mode").Min.has_value());
  ASSERT_EQ(m->Parameters.at("mode").Enum.size(), 3u);
  EXPECT_EQ(m->Parameters.at("mode").Enum[1], Dynamic(1));
  EXPECT_TRUE(m->Parameters.at("cfg").Default.IsMap());
  EXPECT_EQ(m->Outputs.at("url").Value, "http://{{ .Params.port }}");
  EXPECT_EQ(m->Hooks.PostRollback, std::vector<std::string>{"d.yaml"});
}

TEST(ManifestLoad, Paths) {
  BlueprintDir dir;
  // A file path loads that file under any name; its parent is the source.
  std::string other = dir.Write("sub/other.yml", MinimalManifest());
  auto m = Load(other);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->SourcePath, dir.path() + "/sub");

  // A directory without blueprint.yaml names the file it looked for.
  auto missing = Load(dir.path() + "/sub");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrManifestNotFound));
  EXPECT_EQ(missing.error().message(),
            "blueprint: manifest not found: " + dir.path() + "/sub/blueprint.yaml");

  auto nothing = Load(dir.path() + "/nope");
  ASSERT_FALSE(nothing);
  // The path itself does not exist, so it is named as given, with no blueprint.yaml added.
  EXPECT_EQ(nothing.error().message(), "blueprint: manifest not found: " + dir.path() + "/nope");

  // A relative path gives an absolute SourcePath.
  dir.Manifest(MinimalManifest());
  // The working directory belongs to the whole process. It is put back before the results are
  // checked, since a failing ASSERT returns at once and would leave later tests in a directory of
  // this one.
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto rel = Load(".");
  // sub was created above, so the path resolves, and its sub/.. must be gone from SourcePath.
  auto rel_file = Load("./sub/../blueprint.yaml");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->SourcePath, dir.path());
  ASSERT_TRUE(rel_file) << rel_file.error().message();
  EXPECT_EQ(rel_file->SourcePath, dir.path());

  // The entrypoint files are not opened at load time.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/init.yaml"));
}

TEST(ManifestLoad, StrictDecoding) {
  BlueprintDir dir;
  std::string file = dir.path() + "/blueprint.yaml";
  struct Case {
    const char* yaml;
    bool loads;
  };
  // The rejected rows cover keys no record has, at the top and inside a record, values of the
  // wrong type, such as "5" in quotes for a number, and an empty file. owner and minimum are
  // refused as keys of metadata and of a parameter but accepted within a default, which is free
  // data.
  const Case cases[] = {
      {"metadata: {name: web, version: 1.0.0, owner: me}\nentrypoints: {default: a}\n", false},
      {"metadata: {name: web, version: 1.0.0}\nentrypoints: {default: a}\n"
       "parameters: {n: {type: integer, minimum: 1}}\n",
       false},
      {"metadata: {name: web, version: 1.0.0}\nentrypoints: {default: a}\nextra: 1\n", false},
      {"metadata: {name: web, version: 1.0.0}\nentrypoints: {default: a}\n"
       "features: {tls: {default: maybe}}\n",
       false},
      {"metadata: {name: web, version: 1.0.0}\nentrypoints: {default: a}\n"
       "hooks: {pre_apply: {a: b}}\n",
       false},
      {"metadata: {name: web, version: 1.0.0}\nentrypoints: {default: a}\n"
       "parameters: {n: {type: number, min: \"5\"}}\n",
       false},
      {"", false},
      // Free values take anything, also keys no record declares.
      {"metadata: {name: web, version: 1.0.0}\nentrypoints: {default: a}\n"
       "parameters: {n: {type: object, default: {owner: me, minimum: 1}}}\n",
       true},
      // Later documents are ignored.
      {"metadata: {name: web, version: 1.0.0}\nentrypoints: {default: a}\n---\nbogus: 1\n", true},
  };
  for (const Case& c : cases) {
    dir.Manifest(c.yaml);
    auto m = Load(dir.path());
    EXPECT_EQ(m.has_value(), c.loads) << c.yaml;
    if (!c.loads && !m) {
      EXPECT_TRUE(m.error().message().starts_with("blueprint: decode " + file + ": "))
          << m.error().message();
    }
  }
}

TEST(ManifestValidate, CollectsEveryMessageInOrder) {
  auto m = decodeAndValidate(
      "metadata: {name: web}\nentrypoints: {default: a}\nhooks: {pre_apply: [\"\", ok.yaml]}\n");
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), kErrInvalidManifest));
  EXPECT_EQ(m.error().message(),
            "blueprint: invalid manifest (web): metadata.version is required\n"
            "hooks.pre_apply[0] is an empty runbook name");
  EXPECT_EQ(messages(m.error()), (std::vector<std::string>{
                                     "metadata.version is required",
                                     "hooks.pre_apply[0] is an empty runbook name"}));

  // Breaks many sections at once to pin down the order. It follows the validator, not the text:
  // parameters come before dependencies although the YAML has them after.
  auto all = decodeAndValidate(R"(
metadata: {name: Web, version: 1.2.3.4}
compatibility: {min_quillmar_version: x}
dependencies: {requires: ["", Bad, Web, base, base], requires_before: [base]}
parameters:
  b: {type: strng, source: vault}
  a: {source: secret, min: 5, max: 1}
hooks: {post_rollback: [x, ""]}
)");
  ASSERT_FALSE(all);
  auto msgs = messages(all.error());
  // Four for metadata, compatibility and entrypoints, three for a, two for b, one for the schema,
  // four for requires and one for the hooks. A wrong count must stop here, as the lines below
  // index up to 14.
  ASSERT_EQ(msgs.size(), 15u) << all.error().message();
  EXPECT_EQ(msgs[0], "metadata.name \"Web\" must match ^[a-z][a-z0-9-]*$");
  EXPECT_TRUE(msgs[1].starts_with("metadata.version \"1.2.3.4\" is not valid semver: ")) << msgs[1];
  EXPECT_TRUE(msgs[2].starts_with("compatibility.min_quillmar_version \"x\" is not valid semver: "));
  EXPECT_EQ(msgs[3], "entrypoints.default is required");
  // Parameters in name order, each one's checks in order.
  EXPECT_EQ(msgs[4],
            "parameter \"a\": type \"\" is not one of string|integer|number|boolean|array|object");
  EXPECT_EQ(msgs[5], "parameter \"a\": source: secret requires sensitive: true");
  EXPECT_EQ(msgs[6], "parameter \"a\": min (5) > max (1)");
  EXPECT_EQ(msgs[7],
            "parameter \"b\": type \"strng\" is not one of "
            "string|integer|number|boolean|array|object");
  EXPECT_EQ(msgs[8], "parameter \"b\": source \"vault\" must be empty or \"secret\"");
  EXPECT_TRUE(msgs[9].starts_with("parameters: schema does not compile: ")) << msgs[9];
  EXPECT_EQ(msgs[10], "dependencies.requires contains an empty name");
  EXPECT_EQ(msgs[11], "dependencies.requires: \"Bad\" must match ^[a-z][a-z0-9-]*$");
  // Web is also the name of the manifest, but a badly formed name gets this message and not the
  // one about depending on itself.
  EXPECT_EQ(msgs[12], "dependencies.requires: \"Web\" must match ^[a-z][a-z0-9-]*$");
  // base stands twice in requires, giving one message; its place in requires_before adds none.
  EXPECT_EQ(msgs[13], "dependencies.requires: \"base\" listed more than once");
  EXPECT_EQ(msgs[14], "hooks.post_rollback[1] is an empty runbook name");
  EXPECT_TRUE(all.error().message().starts_with("blueprint: invalid manifest (Web): "));
}

TEST(ManifestValidate, Rules) {
  struct Case {
    std::string more;  // appended to a sound manifest
    std::string want;  // the one message, or "" for success
  };
  // A name is reported once per repeat: base three times gives two messages. Base twice gives the
  // pattern message twice and none about repeats, as a malformed name goes no further. The same
  // name in requires and requires_before is fine. Limits are printed in short form, so 1.5e-7
  // shows as 1.5e-07.
  const Case cases[] = {
      {"", ""},
      {"parameters: {n: {type: number, min: 5}}\n", ""},
      {"parameters: {n: {type: number, min: 5, max: 1}}\n", "parameter \"n\": min (5) > max (1)"},
      {"parameters: {n: {type: number, min: 1.5e-7, max: 1e-7}}\n",
       "parameter \"n\": min (1.5e-07) > max (1e-07)"},
      {"parameters: {n: {type: string, source: vault, sensitive: true}}\n",
       "parameter \"n\": source \"vault\" must be empty or \"secret\""},
      {"parameters: {n: {type: string, source: secret}}\n",
       "parameter \"n\": source: secret requires sensitive: true"},
      {"parameters: {n: {type: string, source: secret, sensitive: true}}\n", ""},
      {"parameters: {n: {type: string, pattern: \"(\"}}\n", "parameters: schema does not compile: "},
      {"dependencies: {requires: [base, base, base]}\n",
       "dependencies.requires: \"base\" listed more than once\n"
       "dependencies.requires: \"base\" listed more than once"},
      {"dependencies: {requires: [web]}\n", "dependencies.requires: \"web\" depends on itself"},
      {"dependencies: {requires: [Base, Base]}\n",
       "dependencies.requires: \"Base\" must match ^[a-z][a-z0-9-]*$\n"
       "dependencies.requires: \"Base\" must match ^[a-z][a-z0-9-]*$"},
      {"dependencies: {requires: [base], requires_before: [base]}\n", ""},
  };
  for (const Case& c : cases) {
    // The minimal manifest is named web, so a requirement on web is one on itself.
    auto m = decodeAndValidate(MinimalManifest(c.more));
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.more << m.error().message();
      continue;
    }
    ASSERT_FALSE(m) << c.more;
    EXPECT_TRUE(m.error().message().starts_with("blueprint: invalid manifest (web): " + c.want))
        << m.error().message();
  }
}

TEST(ManifestValidate, Versions) {
  for (const char* v : {"1", "v1.2", "1.2.3-rc.1+build.5"}) {
    // The quotes keep YAML from reading 1 as a number. A short version, a leading v and a
    // pre-release with build data are all accepted.
    auto m = decodeAndValidate(std::string("metadata: {name: web, version: \"") + v +
                               "\"}\nentrypoints: {default: a}\n");
    EXPECT_TRUE(m) << v << ": " << m.error().message();
  }
  // One part too many, and a 257 character value made of 1. and 255 zeros. The message repeats the
  // value in full, however long.
  for (std::string v : {std::string("1.2.3.4"), "1." + std::string(255, '0')}) {
    auto m = decodeAndValidate("metadata: {name: web, version: \"" + v +
                               "\"}\nentrypoints: {default: a}\n");
    ASSERT_FALSE(m) << v;
    EXPECT_TRUE(m.error().message().starts_with("blueprint: invalid manifest (web): "
                                                "metadata.version \"" +
                                                v + "\" is not valid semver: "));
  }
}

// The check of the type name does not end the work on the parameters: the schema is still compiled
// and fails on the same word, so one slip gives two messages.
TEST(ManifestValidate, MisspeltTypeGivesBothMessages) {
  auto m = decodeAndValidate(MinimalManifest("parameters: {n: {type: intger}}\n"));
  ASSERT_FALSE(m);
  auto msgs = messages(m.error());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0],
            "parameter \"n\": type \"intger\" is not one of "
            "string|integer|number|boolean|array|object");
  EXPECT_TRUE(msgs[1].starts_with("parameters: schema does not compile: ")) << msgs[1];
}

}  // namespace
}  // namespace qmhub::blueprint
