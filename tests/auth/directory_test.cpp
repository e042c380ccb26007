// Directory queries against a throwaway slapd that holds a small domain: a
// configuration naming context, crossRefs for two domains, users and groups.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <memory>

#include "server/auth/auth.h"
#include "tests/auth/cwrap_env.h"
#include "tests/support/slapd_fixture.h"

namespace quorin {
namespace {

using testing::Slapd;

// Naming context of the machine's own domain. The second domain, ou=Other, hangs below it, so a
// search that starts here could also reach that domain's entries.
constexpr const char* kBase = "dc=qtest,dc=example";
constexpr const char* kDave = "cn=dave,cn=Users,dc=qtest,dc=example";

// The default type is the one carried by the entries that lookups are expected to find. svc is
// given another value and must stay invisible to them.
std::string user(const std::string& dn, const std::string& cn, uint32_t rid, const char* type = "805306368") {
  return testing::LdifUser(dn, cn, rid, type);
}

std::string container(const std::string& dn, const std::string& cn) { return testing::LdifContainer(dn, cn); }

// Each entry comes after its parent, the order slapadd expects. The crossRefs tie a NetBIOS name
// to a naming context: OWN leads to kBase and OTHER to ou=Other, while the users sit below
// cn=Users or ou=Other.
std::string domainLdif() {
  const std::string cfg = std::string("cn=Configuration,") + kBase;
  const std::string parts = "cn=Partitions," + cfg;
  std::string l = std::string("dn: ") + kBase +
                  "\nobjectClass: dcObject\nobjectClass: organization\no: qtest\ndc: qtest\n\n";
  l += container(cfg, "Configuration") + container(parts, "Partitions");
  // The name comes from Workgroup() rather than a literal, so tests that pass Workgroup() as the
  // domain resolve to kBase on whatever machine they run.
  l += "dn: cn=OWN," + parts + "\nobjectClass: qtestEntry\ncn: OWN\nobjectCategory: crossRef\nnETBIOSName: " +
       Workgroup() + "\nnCName: " + kBase + "\n\n";
  l += "dn: cn=OTHER," + parts + "\nobjectClass: qtestEntry\ncn: OTHER\nobjectCategory: crossRef\n"
       "nETBIOSName: OTHER\nnCName: ou=Other," + kBase + "\n\n";
  l += container(std::string("cn=Users,") + kBase, "Users");
  l += user(kDave, "dave", 1104);
  l += user(std::string("cn=frank,cn=Users,") + kBase, "frank", 1105);
  l += user(std::string("cn=svc,cn=Users,") + kBase, "svc", 1106, "805306369");  // not a normal user account
  // frank is listed here and this group is listed in modemusers. That makes frank a member of
  // modemusers only through nesting, which the membership tests expect to be refused.
  l += std::string("dn: cn=inner,cn=Users,") + kBase + "\nobjectClass: qtestEntry\ncn: inner\nobjectCategory: group\n"
       "member: cn=frank,cn=Users," + kBase + "\n\n";
  l += std::string("dn: cn=modemusers,cn=Users,") + kBase +
       "\nobjectClass: qtestEntry\ncn: modemusers\nobjectCategory: group\nmember: " + kDave +
       "\nmember: cn=inner,cn=Users," + kBase + "\n\n";
  l += std::string("dn: ou=Other,") + kBase + "\nobjectClass: organizationalUnit\nou: Other\n\n";
  l += user(std::string("cn=erin,ou=Other,") + kBase, "erin", 2001);
  return l;
}

// Besides the filter's own characters, each byte of a non-ASCII letter is escaped separately, as
// the two bytes after the J show. The string with an embedded NUL is built with an explicit length
// of 3, since it would otherwise end after the x.
TEST(FilterValue, EveryFilterCharacterIsEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"dave", "dave"},
      {"*)(cn=*", "\\2a\\29\\28cn=\\2a"},
      {"a\\b", "a\\5cb"},
      {std::string("x\0y", 3), "x\\00y"},
      {"J\xc3\xb6rg", "J\\c3\\b6rg"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeFilterValue(in), out) << in;
}

// One slapd serves the whole suite, because starting one per test would be slow. Tests never pass
// its address: CNetUtils finds it through the LDAP environment set in main.
class Directory : public ::testing::Test {
 protected:
  // The DirectoryProbe test uses the same folder and socket. The two never overlap, because gtest
  // finishes one suite, with its teardown, before starting the next, wherever the tests stand in
  // the source.
  static void SetUpTestSuite() {
    slapd_ = std::make_unique<Slapd>(testing::CwrapDir() + "/slapd", kBase,
                                     std::string("dn:\nconfigurationNamingContext: cn=Configuration,") + kBase +
                                         "\n",
                                     domainLdif());
  }
  static void TearDownTestSuite() { slapd_.reset(); }
  void SetUp() override {
    // A server that failed to start stops each test here with its reason, instead of as a puzzling
    // lookup failure later.
    ASSERT_TRUE(slapd_->error().empty()) << slapd_->error();
    // Set again before each test because ProbeSetsTheDomainMemberFlag clears it.
    SetDomainMember(true);
  }
  static std::unique_ptr<Slapd> slapd_;
};
std::unique_ptr<Slapd> Directory::slapd_;

TEST_F(Directory, ConnectsAndAnswersTheProbe) {
  CNetUtils net;
  EXPECT_TRUE(net.Connected());
  EXPECT_TRUE(DirectoryAnswers(2000));
}

TEST_F(Directory, ProbeSetsTheDomainMemberFlag) {
  // Cleared first, so a true flag at the end can only come from the probe. The polling below gives
  // it 300 waits of 50 ms, 15 seconds at most.
  SetDomainMember(false);
  ProbeDomainMember();
  // The probe may still be running on a loaded machine; its own waits are bounded.
  for (int i = 0; i < 300 && !IsDomainMember(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(IsDomainMember());
}

// A directory whose root entry names no configuration naming context is no domain.
TEST(DirectoryProbe, PlainDirectoryIsNoDomain) {
  // The empty third argument makes the fixture leave the rootDSE line out of slapd.conf, so the
  // root entry has no configurationNamingContext.
  Slapd plain(testing::CwrapDir() + "/slapd", kBase, "",
              std::string("dn: ") + kBase + "\nobjectClass: dcObject\nobjectClass: organization\no: q\ndc: qtest\n\n");
  ASSERT_TRUE(plain.error().empty()) << plain.error();
  EXPECT_TRUE(CNetUtils().Connected());
  // The server accepts connections, yet the probe says no: reaching a directory is not enough to
  // count as a domain.
  EXPECT_FALSE(DirectoryAnswers(2000));
  CNetUtils net;
  // Without a configuration context there is nowhere to look for crossRefs, and that is an error.
  // An unknown name in a real domain gives an empty string instead, as the next test shows.
  EXPECT_THROW(net.FindNamingContext("QTEST"), LdapError);
}

TEST_F(Directory, NamingContextByNetbiosName) {
  CNetUtils net;
  struct Case {
    std::string domain, context;
  };
  // Lower-case "other" must find OTHER, in line with the caseIgnoreMatch rule that the test schema
  // gives nETBIOSName.
  const Case cases[] = {
      {Workgroup(), kBase},
      {"other", std::string("ou=Other,") + kBase},
      {"NOSUCH", ""},
      {"*", ""},        // a wildcard is an ordinary character
      {"*)(nETBIOSName=*", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(net.FindNamingContext(c.domain), c.context) << c.domain;
}

TEST_F(Directory, UserLookup) {
  CNetUtils net;
  struct Case {
    std::string login;
    bool found;
    std::string domain, account, sidText;
  };
  // A login without a prefix is looked up in the machine's own domain, and a prefix selects
  // another naming context. The SID text ends in the rid given in domainLdif, such as 1104 for
  // dave.
  const Case cases[] = {
      {"dave", true, kBase, "dave", "AS-1-5-21-1-2-3-1104"},
      {Workgroup() + "\\dave", true, kBase, "dave", "AS-1-5-21-1-2-3-1104"},
      {"OTHER\\erin", true, std::string("ou=Other,") + kBase, "erin", "AS-1-5-21-1-2-3-2001"},
      {"OTHER\\dave", false, "", "", ""},  // dave is not below the other domain
      {"NOSUCH\\dave", false, "", "", ""},
      {"svc", false, "", "", ""},          // not a normal user account
      {"*", false, "", "", ""},
      {"*)(cn=*", false, "", "", ""},
      {"d*", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto e = net.LookupUserInDirectory(c.login);
    // An assertion rather than an expectation: the fields below may be read only when an entry was
    // found.
    ASSERT_EQ(e.has_value(), c.found) << c.login;
    if (!e) continue;
    EXPECT_EQ(e->domain, c.domain);
    EXPECT_EQ(e->account, c.account);
    EXPECT_EQ(e->sidText, c.sidText);
  }
}

TEST_F(Directory, DirectMembersOnly) {
  CNetUtils net;
  EXPECT_EQ(net.FindUserDn(Workgroup(), "dave"), std::optional<std::string>(kDave));
  // The prefix in the account does not choose the domain; the first argument does. SOMEDOMAIN
  // exists nowhere in the directory and dave is still found.
  EXPECT_EQ(net.FindUserDn(Workgroup(), "SOMEDOMAIN\\dave"), std::optional<std::string>(kDave));
  EXPECT_FALSE(net.FindUserDn(Workgroup(), "*"));
  const AccessEntry group{Workgroup(), "modemusers", "BS-1-22-2-6000"};
  struct Case {
    AccessEntry user;
    bool member;
  };
  // The two dave rows carry different SID texts and name the domain differently, once by workgroup
  // and once by naming context. Both count as members, so neither spelling of the domain nor the
  // SID text may change the answer.
  const Case cases[] = {
      {{Workgroup(), "dave", "AS-1-22-1-5004"}, true},
      {{kBase, "dave", "AS-1-5-21-1-2-3-1104"}, true},  // found in the directory: domain is the naming context
      {{Workgroup(), "frank", ""}, false},              // member only through a nested group
      {{Workgroup(), "nobody", ""}, false},
      {{Workgroup(), "*", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(net.IsUserInGroup(c.user, group), c.member) << c.user.account;
  EXPECT_FALSE(net.IsGroupMember(kDave, Workgroup(), "*"));
  // inner is a member of modemusers, but that does not make dave, who is in modemusers, a member
  // of inner.
  EXPECT_FALSE(net.IsGroupMember(kDave, Workgroup(), "inner"));
}

TEST_F(Directory, ChecksOnSeveralThreadsEachHoldTheirOwnConnection) {
  std::atomic<int> answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&answers] {
      for (int i = 0; i < 5; ++i) {
        // Built inside the loop, so connections are opened and closed while other threads are in
        // the middle of their lookups.
        CNetUtils net;
        auto user = net.LookupUserInDirectory("dave");
        if (user && net.IsUserInGroup(*user, {Workgroup(), "modemusers", "BS-1-22-2-6000"})) ++answers;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with five rounds each give 20; one failed lookup or membership check lowers the
  // count. It is read after the joins, when no thread can still add to it.
  EXPECT_EQ(answers.load(), 20);
}

// Passwords are checked against the fake PAM service and membership against slapd. The fake group
// file lists only alice in group 6000, so dave's admission has to come from the directory, and
// alice's refusal shows that the file does not count here.
TEST_F(Directory, CheckAdmitsGroupMembersThroughTheDirectory) {
  QUORIN_SKIP_WITHOUT_CWRAP();
  PoolRecord pool;
  // Fields that the test does not set are left as zero bytes.
  std::memset(&pool, 0, sizeof pool);
  pool.Auth = PoolAuth(2);
  SetField(pool.AccessSID, "BS-1-22-2-6000");
  struct Case {
    const char* login;
    const char* password;
    int expected;
  };
  const Case cases[] = {
      {"dave", "davepw", 1},
      {"dave", "wrong", 0},
      {"frank", "frankpw", 0},  // nested member
      {"alice", "alicepw", 0},  // in the group only for NSS, not in the directory
  };
  for (const auto& c : cases) EXPECT_EQ(CheckCredentials(pool, c.login, c.password), c.expected) << c.login;
}

}  // namespace
}  // namespace quorin

// This runs twice. In the first start the folder variable is unset, so the block is skipped and
// CwrapMain starts the program again; the second start sets the LDAP variables and runs the tests.
int main(int argc, char** argv) {
  // libldap reads these variables when it initializes, so they must be in place before the first
  // connection. The socket path has to match the folder handed to Slapd plus "/ldapi".
  if (!quorin::testing::CwrapDir().empty()) {
    // This run's own directory, with the process's identity as SASL EXTERNAL.
    ::unsetenv("LDAPNOINIT");
    ::setenv("LDAPURI", quorin::testing::LdapiUri(quorin::testing::CwrapDir() + "/slapd/ldapi").c_str(), 1);
    ::setenv("LDAPSASL_MECH", "EXTERNAL", 1);
    ::setenv("LDAPRC", "/dev/null", 1);
  }
  return quorin::testing::CwrapMain(argc, argv);
}
