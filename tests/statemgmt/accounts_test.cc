/*
 * Checks how declared accounts and groups turn into diffs, error texts and tool command lines. A
 * test fills a temporary root with known passwd and group lines, puts a chosen set of tools on the
 * PATH, then calls a provider or a whole module and compares what it reports with the argument
 * lists the tools recorded. The tools record calls but leave the account files as they were, so a
 * later look-up in the same test still sees the starting state. Recorded calls add up within a
 * test, which is why some expectations list earlier calls again or take only the last one.
 * Shadow-utils, BusyBox and a host with neither are covered, along with parameter validation and
 * the shared module conformance suite.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/result_testing.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/modules/group/group.h"
#include "statemgmt/modules/user/user.h"

// Accounts and groups are read from the passwd and group files of a
// temporary root; useradd, adduser and the other account tools are
// stand-ins on a temporary PATH. No account or group of the machine is
// created, changed or removed.

namespace qmhub::statemgmt::testing {
namespace {

using qmhub::testing::errText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The default name alice has an entry in the test passwd file, so a declaration built without a
// name is compared with a live account: uid 1001, shell /bin/bash.
DeclarationPtr usr(const std::string& state, Params params = {}, std::string name = "alice") {
  return NewDeclaration("user", std::move(name), state, std::move(params));
}
// developers exists with gid 1501. A declared gid of 1500 is therefore a change to an existing
// group, not a creation.
DeclarationPtr grp(const std::string& state, Params params = {},
                   std::string name = "developers") {
  return NewDeclaration("group", std::move(name), state, std::move(params));
}

// The account files of the tests' root.
void writeAccounts(const TempRoot& root) {
  // The lines differ on purpose: alice has a comment field with commas, bob's primary gid 1000 is
  // the group app, and carol's gid 4242 matches no group. Many expected diffs quote these numbers,
  // so a change here must be carried into them.
  WriteAll(root.path("/etc/passwd"),
           "root:x:0:0:root:/root:/bin/bash\n"
           "# a comment\n"
           "alice:x:1001:1001:Alice Liddell,Room 1,,:/home/alice:/bin/bash\n"
           "bob:x:1002:1000::/home/bob:/bin/sh\n"
           "carol:x:1003:4242::/home/carol:/bin/sh\n");
  // alice is a named member of audio and video only. Her link to the group alice comes from the
  // gid 1001 in her passwd line, since that group's own member list is empty.
  WriteAll(root.path("/etc/group"),
           "root:x:0:\n"
           "users:x:100:\n"
           "app:x:1000:\n"
           "alice:x:1001:\n"
           "audio:x:29:alice,bob\n"
           "video:x:44:alice\n"
           "wheel:x:10:\n"
           "developers:x:1501:\n");
}

// The traits' functions are static and have no fixture to hold the tools, so both trait types
// share this one object. Static storage keeps the pointer given to a host valid for the whole run,
// and the initialiser runs once, so the six tools are added a single time.
StandinTools* shadowTools() {
  static StandinTools* t = [] {
    static StandinTools made;  // its directory goes when the program ends
    auto* s = &made;
    for (const char* tool : {"useradd", "usermod", "userdel", "groupadd", "groupmod", "groupdel"}) {
      s->Add(tool);
    }
    return s;
  }();
  return t;
}

// Tells the typed conformance suite how to build the user module and which declarations to feed
// it, so the suite's generic tests need no knowledge of accounts.
struct UserTraits {
  using Type = user::UserModule;
  static constexpr std::string_view kName = "user";
  static std::unique_ptr<Module> New() { return user::New(); }
  static DeclarationPtr Valid() { return usr("present", {{"uid", 1500}, {"shell", "/bin/bash"}}); }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) {
    return user::New(root.Host(shadowTools()));
  }
  // Writes the account files before returning, because the declarations only make sense against
  // them. All four ask for a change: alice's uid and groups, alice's primary group, bob's removal,
  // and an account to be created.
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    writeAccounts(root);
    std::vector<DeclarationPtr> out;
    out.push_back(usr("present", {{"uid", 1500}, {"groups", Dynamic::Strings({"wheel"})}}));
    out.push_back(usr("present", {{"group", "app"}}));
    out.push_back(usr("absent", {}, "bob"));
    out.push_back(usr("present", {}, "nobody-here"));
    return out;
  }
};

// The same adapter for groups. Its three declarations on the root cover a gid change from 1501 to
// 1500, a removal and a creation.
struct GroupTraits {
  using Type = group::GroupModule;
  static constexpr std::string_view kName = "group";
  static std::unique_ptr<Module> New() { return group::New(); }
  static DeclarationPtr Valid() { return grp("present", {{"gid", 1500}}); }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) {
    return group::New(root.Host(shadowTools()));
  }
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    writeAccounts(root);
    std::vector<DeclarationPtr> out;
    out.push_back(grp("present", {{"gid", 1500}}));
    out.push_back(grp("absent"));
    out.push_back(grp("present", {}, "nogroup-here"));
    return out;
  }
};
using Traits = ::testing::Types<UserTraits, GroupTraits>;
// Runs each test registered in the conformance suite once per traits type, under the prefix
// Accounts.
INSTANTIATE_TYPED_TEST_SUITE_P(Accounts, ModuleConformanceTest, Traits);

// Gives each test its own root and its own tool set, so files rewritten or calls recorded in one
// test can't reach another. No tool is present at the start: a test picks its toolchain with
// shadow() or busybox() before it builds a provider or module.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { writeAccounts(root_); }
  // Builds a new host on each call, but all of them point at the same root and tools. Calls made
  // through different hosts therefore end up in one record.
  std::shared_ptr<host::Host> host() { return root_.Host(&tools_); }
  void shadow() {
    for (const char* t : {"useradd", "usermod", "userdel", "groupadd", "groupmod", "groupdel"}) {
      tools_.Add(t);
    }
  }
  // There is no counterpart to usermod or groupmod in this set. That gap is what the
  // unsupported-change tests rely on.
  void busybox() {
    for (const char* t : {"adduser", "deluser", "addgroup", "delgroup"}) tools_.Add(t);
  }
  const Context& ctx() const { return ctx_; }

  Context ctx_ = Context::Background();
  TempRoot root_;
  StandinTools tools_;
};

TEST_F(AccountsTest, LookupReadsTheRootsFiles) {
  auto h = host();
  auto alice = user::osLookup(*h, "alice");
  // A look-up has three outcomes: an error, success with an empty optional, and success with an
  // entry. Both layers must be checked before the entry is read.
  ASSERT_TRUE(alice && alice->has_value()) << errText(alice);
  EXPECT_EQ((*alice)->Name, "alice");
  EXPECT_EQ((*alice)->UID, 1001);
  EXPECT_EQ((*alice)->GID, 1001);
  EXPECT_EQ((*alice)->Home, "/home/alice");
  EXPECT_EQ((*alice)->Shell, "/bin/bash");
  // Only the part of the comment field before the first comma counts: \"Alice Liddell,Room 1,,\"
  // gives \"Alice Liddell\".
  EXPECT_EQ((*alice)->Comment, "Alice Liddell");
  // The primary group, resolved from gid 1001, is listed together with the groups that name alice
  // as a member.
  EXPECT_THAT((*alice)->Groups, ElementsAre("alice", "audio", "video"));

  // A primary group without an entry stands as its number.
  auto carol = user::osLookup(*h, "carol");
  ASSERT_TRUE(carol && carol->has_value());
  EXPECT_THAT((*carol)->Groups, ElementsAre("4242"));

  auto none = user::osLookup(*h, "nobody-here");
  // An unknown account is a successful look-up without a value, not an error. Callers depend on
  // this to tell \"must be created\" from \"could not be read\".
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  EXPECT_EQ(user::shellFromPasswd(*h, "bob"), "/bin/sh");
  // This line stops after the home directory, so it has six fields and no shell. The host made
  // earlier sees the new content, which shows the file is read again for each call.
  WriteAll(root_.path("/etc/passwd"), "bob:x:1002:1000::/home/bob\n");
  EXPECT_EQ(user::shellFromPasswd(*h, "bob"), "");
  EXPECT_EQ(user::shellFromPasswd(*h, "nobody-here"), "");
}

// Accounts the platform knows although the passwd file lacks a whole line
// for them (a directory service, say).
class DirectoryAccounts : public host::Accounts {
 public:
  // Gives the three answers a look-up has to tell apart: an entry, a failing backend, and an
  // unknown name marked by the kErrUnknownUser text.
  Result<host::UserEntry> UserByName(std::string_view name) const override {
    if (name == "dave") return host::UserEntry{"dave", 2000, 100, "/home/dave", "/bin/zsh"};
    if (name == "broken") return Unexpected(Error("nss: backend unavailable"));
    return Unexpected(Errorf("{} {}", host::kErrUnknownUser, name));
  }
  Result<host::UserEntry> UserByID(uid_t) const override {
    return Unexpected(Error(host::kErrUnknownUser));
  }
  // Fails for every name with an error other than \"unknown group\", so a caller can't mistake the
  // failure for a missing group.
  Result<host::GroupEntry> GroupByName(std::string_view) const override {
    return Unexpected(Error("nss: backend unavailable"));
  }
  Result<host::GroupEntry> GroupByID(gid_t gid) const override {
    if (gid == 100) return host::GroupEntry{"users", 100, {}};
    return Unexpected(Error(host::kErrUnknownGroup));
  }
  // Returns just the primary gid, so an account here has no supplementary groups.
  Result<std::vector<gid_t>> GroupList(std::string_view, gid_t gid) const override {
    return std::vector<gid_t>{gid};
  }
};

TEST_F(AccountsTest, LookupFailuresAndAShortPasswdLine) {
  WriteAll(root_.path("/etc/passwd"), "dave:x:2000:100::/home/dave\n");
  auto h = host();
  // Replaces the host's account source before the first look-up; the passwd file written above is
  // still used for the shell.
  h->accounts = std::make_shared<DirectoryAccounts>();
  auto dave = user::osLookup(*h, "dave");
  ASSERT_TRUE(dave && dave->has_value());
  // The passwd line has no shell field, and the result stays empty even though the directory entry
  // carries \"/bin/zsh\".
  EXPECT_EQ((*dave)->Shell, "");
  EXPECT_THAT((*dave)->Groups, ElementsAre("users"));
  EXPECT_EQ(errText(user::osLookup(*h, "broken")),
            "lookup user \"broken\": nss: backend unavailable");
  // The backend's failure has to come out of Check as an error. If it were read as \"group
  // missing\", the module would go on to plan a creation.
  EXPECT_EQ(errText(group::New(h)->Check(ctx(), *grp("present"))),
            "lookup group \"developers\": nss: backend unavailable");
}

TEST_F(AccountsTest, ShadowUtilsArguments) {
  shadow();
  auto p = user::detectProvider(host());
  user::AddOptions add;
  add.Name = "alice";
  add.UID = 1500;
  add.Home = "/home/alice";
  add.Shell = "/bin/bash";
  add.Comment = "Alice";
  add.Groups = {"docker", "wheel"};
  add.CreateHome = true;
  ASSERT_TRUE(p->Add(ctx(), add));
  // Neither home nor CreateHome is set here, and the expected line still holds --no-create-home:
  // the provider states the choice explicitly instead of leaving it to useradd's own defaults.
  user::AddOptions sys;
  sys.Name = "alice";
  sys.System = true;
  ASSERT_TRUE(p->Add(ctx(), sys));
  user::AddOptions byName;
  byName.Name = "svc";
  byName.Group = "myapp";
  ASSERT_TRUE(p->Add(ctx(), byName));
  // Flags come in a fixed order with the account name last, and unset options leave no flag
  // behind. The primary group is passed as --gid whether it is given by name, as in \"--gid
  // myapp\", or by number.
  EXPECT_THAT(CallLines(tools_, "useradd"),
              ElementsAre("--uid 1500 --home-dir /home/alice --shell /bin/bash --comment Alice "
                          "--groups docker,wheel --create-home alice",
                          "--system --no-create-home alice", "--gid myapp --no-create-home svc"));

  // With no field to change, Mod succeeds without starting usermod at all.
  ASSERT_TRUE(p->Mod(ctx(), user::ModOptions{.Name = "alice"}));
  EXPECT_THAT(tools_.Calls("usermod"), IsEmpty());
  ASSERT_TRUE(p->Mod(ctx(), user::ModOptions{.Name = "alice", .Shell = "/bin/zsh"}));
  ASSERT_TRUE(p->SetGroups(ctx(), "alice", {}));
  ASSERT_TRUE(p->SetGroups(ctx(), "alice", {"docker", "wheel"}));
  // The argument lists are compared one by one here because an empty argument is hard to see in a
  // joined line. SetGroups with an empty list must still pass \"\" after --groups, which clears
  // the supplementary groups; without it usermod would take alice as the group list.
  auto mods = tools_.Calls("usermod");
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_THAT(mods[0].args, ElementsAre("--shell", "/bin/zsh", "alice"));
  EXPECT_THAT(mods[1].args, ElementsAre("--groups", "", "alice"));
  EXPECT_THAT(mods[2].args, ElementsAre("--groups", "docker,wheel", "alice"));

  ASSERT_TRUE(p->Del(ctx(), "alice", true));
  ASSERT_TRUE(p->Del(ctx(), "bob", false));
  EXPECT_THAT(CallLines(tools_, "userdel"), ElementsAre("--remove alice", "bob"));

  auto g = group::defaultProvider(host());
  ASSERT_TRUE(g->Add(ctx(), "developers", 1500, true));
  // Without a gid the flag is left out and groupadd picks the number itself.
  ASSERT_TRUE(g->Add(ctx(), "ops", std::nullopt, false));
  ASSERT_TRUE(g->Mod(ctx(), "developers", 1600));
  ASSERT_TRUE(g->Del(ctx(), "ops"));
  EXPECT_THAT(CallLines(tools_, "groupadd"), ElementsAre("--gid 1500 --system developers", "ops"));
  EXPECT_THAT(CallLines(tools_, "groupmod"), ElementsAre("--gid 1600 developers"));
  EXPECT_THAT(CallLines(tools_, "groupdel"), ElementsAre("ops"));
}

TEST_F(AccountsTest, BothToolchainsMeanShadowUtils) {
  shadow();
  busybox();
  // With both sets on the PATH the shadow-utils commands must win, for users and for groups, and
  // the BusyBox ones must not be called.
  ASSERT_TRUE(user::detectProvider(host())->Del(ctx(), "bob", false));
  ASSERT_TRUE(group::defaultProvider(host())->Del(ctx(), "ops"));
  EXPECT_THAT(CallLines(tools_, "userdel"), ElementsAre("bob"));
  EXPECT_THAT(CallLines(tools_, "groupdel"), ElementsAre("ops"));
  EXPECT_THAT(tools_.Calls("deluser"), IsEmpty());
  EXPECT_THAT(tools_.Calls("delgroup"), IsEmpty());
}

TEST_F(AccountsTest, BusyBoxArguments) {
  busybox();
  auto p = user::detectProvider(host());
  user::AddOptions add;
  add.Name = "alice";
  // BusyBox adduser takes the primary group by name, so the provider looks the number up first:
  // gid 1000 is app in the group file, which gives \"-G app\".
  add.GID = 1000;
  ASSERT_TRUE(p->Add(ctx(), add));
  user::AddOptions full;
  full.Name = "svc";
  full.UID = 900;
  full.Home = "/var/lib/svc";
  full.Shell = "/sbin/nologin";
  full.Comment = "Service";
  full.Group = "app";
  full.Groups = {"audio", "wheel"};
  full.System = true;
  full.CreateHome = true;
  ASSERT_TRUE(p->Add(ctx(), full));
  EXPECT_THAT(CallLines(tools_, "adduser"),
              ElementsAre("-D -H -G app alice",
                          "-D -S -u 900 -h /var/lib/svc -s /sbin/nologin -g Service -G app svc"));
  // The supplementary groups don't fit in the adduser call. They follow as one addgroup call per
  // group, with the user first and the group second.
  EXPECT_THAT(CallLines(tools_, "addgroup"), ElementsAre("svc audio", "svc wheel"));

  // A GID without a group: nothing runs.
  add.GID = 4242;
  // The gid is resolved before anything is started, so a failure leaves no half-made account
  // behind; the adduser count stays at the two earlier calls.
  EXPECT_EQ(errText(p->Add(ctx(), add)),
            "adduser alice: resolve primary gid 4242: host: no such group 4242");
  EXPECT_EQ(tools_.Calls("adduser").size(), 2u);

  EXPECT_TRUE(Is(p->Mod(ctx(), user::ModOptions{.Name = "alice", .Shell = "/bin/sh"}),
                 user::kErrModUnsupported));
  ASSERT_TRUE(p->Del(ctx(), "alice", true));
  EXPECT_THAT(CallLines(tools_, "deluser"), ElementsAre("--remove-home alice"));

  // Group side: addgroup by its full path.
  auto g = group::defaultProvider(host());
  ASSERT_TRUE(g->Add(ctx(), "ops", 1700, true));
  // Only the last line is compared, since the two membership calls made for svc are already in the
  // same record.
  EXPECT_EQ(CallLines(tools_, "addgroup").back(), "-g 1700 -S ops");
  ASSERT_TRUE(g->Del(ctx(), "ops"));
  EXPECT_THAT(CallLines(tools_, "delgroup"), ElementsAre("ops"));
  EXPECT_TRUE(Is(g->Mod(ctx(), "ops", 1), group::kErrModUnsupported));
  // The user and group packages each have their own kErrModUnsupported, and Is must not match one
  // against the other.
  EXPECT_FALSE(Is(g->Mod(ctx(), "ops", 1), user::kErrModUnsupported));
}

TEST_F(AccountsTest, BusyBoxRunsAdduserByItsPathAndTheRestByName) {
  // A failing tool's message is built from the command line, the exit code and the tool's output
  // without its final newline. Only adduser shows its full path in that text; deluser appears by
  // its bare name.
  tools_.Add("adduser", {.out = "adduser: user 'alice' in use\n", .exit_code = 1});
  tools_.Add("deluser", {.out = "deluser: unknown user bob\n", .exit_code = 1});
  auto p = user::detectProvider(host());
  EXPECT_EQ(errText(p->Add(ctx(), user::AddOptions{.Name = "alice", .CreateHome = true})),
            tools_.bin() + "/adduser -D alice: exit 1: adduser: user 'alice' in use");
  EXPECT_EQ(errText(p->Del(ctx(), "bob", false)),
            "deluser bob: exit 1: deluser: unknown user bob");
}

TEST_F(AccountsTest, BusyBoxMembershipDelta) {
  busybox();
  auto p = user::detectProvider(host());
  // alice: primary alice, member of audio and video.
  ASSERT_TRUE(p->SetGroups(ctx(), "alice", {"alice", "video", "wheel"}));
  // BusyBox has no command that replaces the whole list, so SetGroups compares it with the live
  // groups. Live is alice, audio, video and wanted is alice, video, wheel: wheel is added, audio
  // is removed, and the two common groups cause no call.
  EXPECT_THAT(CallLines(tools_, "addgroup"), ElementsAre("alice wheel"));
  EXPECT_THAT(CallLines(tools_, "delgroup"), ElementsAre("alice audio"));

  // The first list is the live one, the second the wanted one. The repeated d is added once, and
  // a, found in both, appears in neither result.
  auto d = user::groupDelta({"b", "a", "c"}, {"d", "d", "a", "e"});
  EXPECT_THAT(d.add, ElementsAre("d", "e"));
  EXPECT_THAT(d.remove, ElementsAre("b", "c"));
}

TEST_F(AccountsTest, RunnerTextsAndNoToolchain) {
  tools_.Add("useradd", {.out = "useradd: user 'alice' already exists\n", .exit_code = 9});
  auto p = user::detectProvider(host());
  EXPECT_EQ(errText(p->Add(ctx(), user::AddOptions{.Name = "alice"})),
            "useradd --no-create-home alice: exit 9: useradd: user 'alice' already exists");

  // This host has no tools but shares the fixture's root. The missing toolchain is therefore
  // reported only by operations that need a tool, while look-ups go on reading the files.
  StandinTools none;
  auto bare = root_.Host(&none);
  auto u = user::detectProvider(bare);
  auto g = group::defaultProvider(bare);
  EXPECT_EQ(errText(u->Add(ctx(), user::AddOptions{.Name = "x"})),
            "user: no supported user toolchain detected on this host (neither shadow-utils "
            "useradd nor BusyBox adduser found)");
  EXPECT_EQ(errText(g->Add(ctx(), "x", std::nullopt, false)),
            "group: no supported group toolchain detected on this host (neither shadow-utils "
            "groupadd nor BusyBox addgroup found)");
  EXPECT_TRUE(Is(u->SetGroups(ctx(), "alice", {}), user::kErrNoProvider));
  // As with kErrModUnsupported, the group package's missing-toolchain error is distinct from the
  // user package's.
  EXPECT_FALSE(Is(g->Del(ctx(), "x"), user::kErrNoProvider));
  // Look-ups still work.
  auto alice = u->Lookup("alice");
  ASSERT_TRUE(alice && alice->has_value());
  auto dev = g->Lookup("developers");
  ASSERT_TRUE(dev && dev->has_value());
  EXPECT_EQ((*dev)->GID, 1501);
}

TEST(UserParamsTest, ParseAndValidate) {
  const std::string must = " (must match ^[a-z_][a-z0-9_-]{0,31}$)";
  struct Case {
    DeclarationPtr decl;
    std::string want;
  };
  // The name pattern allows one leading character and up to 31 more, so 32 letters pass and 33
  // fail. Ids must be whole numbers from 0 to 2147483647; 1500.0 counts as whole, 1500.5 does not.
  // With state=absent, false for system or create_home is accepted, yet an empty groups list
  // counts as given and is refused. That check also comes before the gid/group conflict, as the
  // case with both shows.
  const std::vector<Case> cases = {
      {usr("present"), "ok"},
      {usr("present", {}, "_build"), "ok"},
      {usr("present", {}, "svc-myapp"), "ok"},
      {usr("present", {}, std::string(32, 'a')), "ok"},
      {usr("present", {{"uid", 1500.0}}), "ok"},
      {usr("present", {{"uid", 0}, {"gid", 2147483647}}), "ok"},
      {usr("absent", {{"remove_home", true}, {"system", false}, {"create_home", false}}), "ok"},
      {usr("present", {}, "Alice"), "invalid user name \"Alice\"" + must},
      {usr("present", {}, "1user"), "invalid user name \"1user\"" + must},
      {usr("present", {}, "user.name"), "invalid user name \"user.name\"" + must},
      {usr("present", {}, std::string(33, 'a')),
       "invalid user name \"" + std::string(33, 'a') + "\"" + must},
      {usr("present", {{"uid", 1500.5}}), "uid: expected integer, got 1500.5"},
      {usr("present", {{"uid", "1500"}}), "uid: expected integer, got string"},
      {usr("present", {{"gid", true}}), "gid: expected integer, got bool"},
      {usr("present", {{"uid", -1}}), "uid: out of range, got -1"},
      {usr("present", {{"uid", 2147483648LL}}), "uid: out of range, got 2147483648"},
      {usr("present", {{"gid", -2}}), "gid: out of range, got -2"},
      {usr("present", {{"gid", 10}, {"group", "wheel"}}),
       "gid and group are mutually exclusive; pick one"},
      {usr("absent", {{"gid", 10}, {"group", "wheel"}}),
       "state=absent cannot carry attribute params: [gid group] (remove_home + severity are "
       "allowed)"},
      {usr("absent", {{"uid", 1500}, {"groups", Dynamic::List{}}}),
       "state=absent cannot carry attribute params: [uid groups] (remove_home + severity are "
       "allowed)"},
      {usr("absent", {{"system", true}}),
       "state=absent cannot carry attribute params: [system] (remove_home + severity are "
       "allowed)"},
      {usr("present", {{"remove_home", true}}), "remove_home is only valid with state=absent"},
      {usr("present", {{"home", "home/alice"}}),
       "home must be an absolute path; got \"home/alice\""},
      {usr("present", {{"shell", "bash"}}), "shell must be an absolute path; got \"bash\""},
      {usr("present", {{"home_dir", "/x"}}),
       "unknown param \"home_dir\" (allowed: uid, gid, group, home, shell, comment, groups, "
       "system, create_home, remove_home, severity)"},
      {usr("present", {{"groups", "wheel"}}), "groups: expected list, got string"},
      {usr("present", {{"groups", Dynamic::List{"wheel", 7}}}),
       "groups[1]: expected string, got int"},
      {usr("present", {{"comment", 5}}), "comment: expected string, got int"},
      {usr("present", {{"create_home", "yes"}}), "create_home: expected bool, got string"},
  };
  auto m = user::New();
  for (const auto& c : cases) {
    // errText gives \"ok\" for success, so one comparison serves accepted and rejected
    // declarations alike. The declared name is printed to help find the failing row.
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want) << c.decl->Name;
  }
}

class UserModuleTest : public AccountsTest {
 protected:
  std::unique_ptr<Module> module() { return user::New(host()); }
  std::string diff(const DeclarationPtr& d) {
    auto r = module()->Check(ctx(), *d);
    EXPECT_TRUE(r) << r.error().message();
    return r && r->has_value() ? (*r)->Diff : "<none>";
  }
};

TEST_F(UserModuleTest, ChecksTheDeclaredFieldsInOrder) {
  // A missing account yields one line for the whole account, not a list of its fields.
  EXPECT_EQ(diff(usr("present", {}, "nobody-here")), "user nobody-here missing; want present");
  EXPECT_EQ(diff(usr("absent", {}, "bob")), "user bob exists (uid=1002); want absent");
  EXPECT_EQ(diff(usr("absent", {}, "nobody-here")), "");
  EXPECT_EQ(diff(usr("present", {{"uid", 1500}, {"shell", "/bin/zsh"}})),
            "uid 1001 → 1500; shell /bin/bash → /bin/zsh");
  // The diff follows the module's field order, not the declaration's. Groups are shown sorted, so
  // wheel, audio is reported as [audio wheel].
  EXPECT_EQ(diff(usr("present", {{"gid", 10},
                                 {"home", "/srv/alice"},
                                 {"comment", "A. Liddell"},
                                 {"groups", Dynamic::Strings({"wheel", "audio"})}})),
            "gid 1001 → 10; home /home/alice → /srv/alice; comment \"Alice Liddell\" → \"A. "
            "Liddell\"; groups [alice audio video] → [audio wheel]");
  // No group is named 100, so the text is taken as a number and compared by gid. The diff notes
  // where the number came from.
  EXPECT_EQ(diff(usr("present", {{"group", "100"}}, "bob")), "gid 1000 → 100 (via group=100)");
  // When both groups have names, the names are compared: bob's gid 1000 resolves to app.
  EXPECT_EQ(diff(usr("present", {{"group", "users"}}, "bob")), "group app → users");
  // carol's gid has no name to set against app, so the diff gives the bare number instead of an
  // old name.
  EXPECT_EQ(diff(usr("present", {{"group", "app"}}, "carol")),
            "group → app (live gid 4242 unresolved)");
  // The primary group is part of the live list.
  EXPECT_EQ(diff(usr("present", {{"groups", Dynamic::Strings({"video", "alice", "audio"})}})), "");
  EXPECT_EQ(diff(usr("present", {{"group", "alice"}, {"comment", "Alice Liddell"}})), "");
}

TEST_F(UserModuleTest, ApplyChangesScalarsInOneUsermodThenGroups) {
  shadow();
  auto m = module();
  auto r = m->Apply(ctx(), *usr("present", {{"uid", 1500}, {"shell", "/bin/zsh"}}));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "uid 1001 → 1500; shell /bin/bash → /bin/zsh");
  EXPECT_EQ(r.Result->Comment, "applied");
  // Both changed fields go into a single usermod call.
  EXPECT_THAT(CallLines(tools_, "usermod"), ElementsAre("--uid 1500 --shell /bin/zsh alice"));

  r = m->Apply(ctx(), *usr("present", {{"group", "100"}}, "bob"));
  ASSERT_TRUE(r.ok());
  r = m->Apply(ctx(), *usr("present", {{"groups", Dynamic::Strings({"wheel", "alice"})}}));
  ASSERT_TRUE(r.ok());
  // The record still holds the first call. The numeric group name became \"--gid 100\", and the
  // groups were sorted before being joined, so wheel, alice is passed as alice,wheel.
  EXPECT_THAT(CallLines(tools_, "usermod"),
              ElementsAre("--uid 1500 --shell /bin/zsh alice", "--gid 100 bob",
                          "--groups alice,wheel alice"));

  // uid 1001 is still the live value despite the earlier Apply to 1500, because the usermod here
  // only records its call. Nothing differs, so Apply must succeed without a further one.
  auto converged = m->Apply(ctx(), *usr("present", {{"uid", 1001}, {"home", "/home/alice"}}));
  ASSERT_TRUE(converged.ok());
  EXPECT_TRUE(converged.Result->Success);
  EXPECT_FALSE(converged.Result->Changed);
  EXPECT_EQ(converged.Result->Comment, "already converged");
  EXPECT_EQ(tools_.Calls("usermod").size(), 3u);
}

TEST_F(UserModuleTest, ApplyCreatesAndRemoves) {
  shadow();
  auto m = module();
  auto r = m->Apply(ctx(), *usr("present",
                                {{"uid", 1500},
                                 {"home", "/home/erin"},
                                 {"groups", Dynamic::Strings({"wheel", "docker"})},
                                 {"create_home", true}},
                                "erin"));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "user erin missing; want present");
  // The groups are passed on sorted even though docker has no line in the group file; the module
  // leaves it to useradd to accept or refuse the name.
  EXPECT_THAT(CallLines(tools_, "useradd"),
              ElementsAre("--uid 1500 --home-dir /home/erin --groups docker,wheel --create-home "
                          "erin"));
  ASSERT_TRUE(m->Apply(ctx(), *usr("absent", {{"remove_home", true}}, "bob")).ok());
  EXPECT_THAT(CallLines(tools_, "userdel"), ElementsAre("--remove bob"));
  auto gone = m->Apply(ctx(), *usr("absent", {}, "nobody-here"));
  EXPECT_EQ(gone.Result->Comment, "already converged");
}

TEST_F(UserModuleTest, BusyBoxAndNoToolchain) {
  busybox();
  auto r = module()->Apply(ctx(), *usr("present", {{"shell", "/bin/sh"},
                                                   {"groups", Dynamic::Strings({"wheel"})}}));
  // A refused change carries both an error and a result, so the caller still gets the diff that
  // was not applied.
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Success);
  EXPECT_EQ(r.Result->Diff, "shell /bin/bash → /bin/sh; groups [alice audio video] → [wheel]");
  EXPECT_TRUE(Is(r.Err, user::kErrModUnsupported));
  // The scalar refusal comes before any membership change.
  EXPECT_THAT(tools_.Calls("addgroup"), IsEmpty());

  StandinTools none;
  auto m = user::New(root_.Host(&none));
  // Check needs only the account files, so drift is reported even where no tool could correct it.
  auto c = m->Check(ctx(), *usr("present", {{"uid", 7}}));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Diff, "uid 1001 → 7");
  auto a = m->Apply(ctx(), *usr("present", {{"uid", 7}}));
  EXPECT_TRUE(Is(a.Err, user::kErrNoProvider));
  // An account that is already absent needs no tool, so the missing toolchain doesn't turn this
  // into a failure.
  EXPECT_EQ(m->Apply(ctx(), *usr("absent", {}, "nobody-here")).Result->Comment,
            "already converged");
}

TEST(GroupParamsTest, ParseAndValidate) {
  const std::string must = " (must match ^[a-z_][a-z0-9_-]{0,31}$)";
  struct Case {
    DeclarationPtr decl;
    std::string want;
  };
  // A negative gid is rejected before the state is considered, so -5 gives the same text for
  // present and absent. The upper limit is the same as for users, 2147483647, but has its own
  // wording. With state=absent, system set to false passes and true is refused.
  const std::vector<Case> cases = {
      {grp("present"), "ok"},
      {grp("present", {}, "_ssh"), "ok"},
      {grp("present", {{"gid", 1500.0}, {"system", true}}, "app-runtime"), "ok"},
      {grp("absent", {{"system", false}}), "ok"},
      {grp("present", {}, "Developers"), "invalid group name \"Developers\"" + must},
      {grp("present", {}, "9group"), "invalid group name \"9group\"" + must},
      {grp("present", {{"gid", -5}}), "gid: must be non-negative, got -5"},
      {grp("absent", {{"gid", -5}}), "gid: must be non-negative, got -5"},
      {grp("present", {{"gid", 2147483648LL}}), "gid: out of range, got 2147483648"},
      {grp("absent", {{"gid", 1500}}), "state=absent cannot carry attribute params: [gid]"},
      {grp("absent", {{"gid", 1500}, {"system", true}}),
       "state=absent cannot carry attribute params: [gid system]"},
      {grp("present", {{"gid", "1500"}}), "gid: expected integer, got string"},
      {grp("present", {{"gid", 1.5}}), "gid: expected integer, got 1.5"},
      {grp("present", {{"system", "yes"}}), "system: expected bool, got string"},
      {grp("present", {{"members", Dynamic::List{}}}),
       "unknown param \"members\" (allowed: gid, system, severity)"},
  };
  auto m = group::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want) << c.decl->Name;
  }
}

TEST_F(AccountsTest, GroupModule) {
  shadow();
  auto m = group::New(host());
  auto c = m->Check(ctx(), *grp("present", {{"gid", 1500}}));
  ASSERT_TRUE(c);
  // The live gid is 1501, so the group is changed in place through groupmod.
  EXPECT_EQ((*c)->Diff, "gid 1501 → 1500");
  auto r = m->Apply(ctx(), *grp("present", {{"gid", 1500}}));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "gid 1501 → 1500");
  EXPECT_THAT(CallLines(tools_, "groupmod"), ElementsAre("--gid 1500 developers"));

  // system only matters on creation.
  auto same = m->Apply(ctx(), *grp("present", {{"system", true}}));
  // developers already exists, so the system flag alone is no difference and no tool is called for
  // it. For the missing group ops below, the same flag reaches groupadd.
  EXPECT_EQ(same.Result->Comment, "already converged");
  ASSERT_TRUE(m->Apply(ctx(), *grp("present", {{"system", true}}, "ops")).ok());
  EXPECT_THAT(CallLines(tools_, "groupadd"), ElementsAre("--system ops"));
  auto del = m->Apply(ctx(), *grp("absent", {}, "wheel"));
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del.Result->Diff, "group wheel exists (gid=10); want absent");
  EXPECT_THAT(CallLines(tools_, "groupdel"), ElementsAre("wheel"));
  // ops counts as absent although groupadd was called for it above: that call was recorded and the
  // group file did not change.
  EXPECT_EQ(m->Apply(ctx(), *grp("absent", {}, "ops")).Result->Comment, "already converged");
  // Drift from state=absent is rated higher than drift from state=present.
  EXPECT_EQ(AsDriftSeverity(*m)->DriftSeverity(*grp("absent"), {}), DriftSeverity::kHigh);
  EXPECT_EQ(AsDriftSeverity(*m)->DriftSeverity(*grp("present"), {}), DriftSeverity::kMedium);
}

TEST_F(AccountsTest, GroupGidOnBusyBox) {
  busybox();
  auto r = group::New(host())->Apply(ctx(), *grp("present", {{"gid", 1500}}));
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Success);
  // The plan to move gid 1501 to 1500 can't be carried out without groupmod. The module reports
  // this with a full explanation and does not remove and recreate the group by itself.
  EXPECT_EQ(r.Err.message(),
            "group: changing an existing group's GID is unavailable on BusyBox (no groupmod); "
            "install the shadow package or recreate the group");
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
