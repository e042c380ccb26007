// Accounts, access lists and the credential check against fake users (nss_wrapper)
// and passwords (pam_wrapper with pam_matrix); no directory is configured.
#include <gtest/gtest.h>

#include <cstring>

#include "server/auth/auth.h"
#include "tests/auth/cwrap_env.h"

namespace quorin {
namespace {

// Builds a pool record with just the three fields these tests vary; the rest stays zero from the
// memset, which needs PoolRecord to remain trivially copyable.
PoolRecord pool(int mode, const char* password, const char* accessList) {
  PoolRecord p;
  std::memset(&p, 0, sizeof p);
  p.Auth = PoolAuth(mode);
  SetField(p.Psw, password);
  SetField(p.AccessSID, accessList);
  return p;
}

// A domain in front of the name is matched without regard to case and reported in the host's own
// spelling: qhost\bob gives QHOST. A foreign domain, an unknown name and an empty name all give -1
// with both texts empty.
TEST(Accounts, NamesToSidText) {
  struct Case {
    const char* name;
    int result;
    const char* sidText;
    const char* domain;
  };
  // S-1-22-1 is followed by a user id and S-1-22-2 by a group id, so the group modemusers gives
  // S-1-22-2-6000.
  const Case cases[] = {
      {"alice", 0, "S-1-22-1-5001", "QHOST"},
      {"QHOST\\alice", 0, "S-1-22-1-5001", "QHOST"},
      {"qhost\\bob", 0, "S-1-22-1-5002", "QHOST"},
      {"modemusers", 0, "S-1-22-2-6000", "QHOST"},
      {"NT AUTHORITY\\Authenticated Users", 0, "S-1-5-11", "NT AUTHORITY"},
      {"OTHER\\alice", -1, "", ""},
      {"ghost", -1, "", ""},
      {"", -1, "", ""},
  };
  for (const auto& c : cases) {
    SidTextResult r = AccountNameToSidText(c.name);
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.sidText, c.sidText) << c.name;
    EXPECT_EQ(r.domain, c.domain) << c.name;
  }
  EXPECT_EQ(ComputerName(), "QHOST");
}

TEST(Accounts, WorkgroupRule) {
  struct Case {
    const char* smbConf;
    const char* fqdn;
    const char* workgroup;
  };
  // The [global] value wins over the host name, so the first row gives QTEST and not OTHER.
  // Without one, the second label of the host name is taken in upper case, h.lab.example.org
  // giving LAB; when that label is missing or empty too, as in "h" and "h.", the result is
  // WORKGROUP.
  const Case cases[] = {
      {"[global]\n   workgroup = qtest\n", "h.other.example", "QTEST"},
      {"# c\n[Global]\nWorkGroup=Corp\n[share]\nworkgroup = no\n", "h", "CORP"},
      {"[share]\nworkgroup = no\n", "h.lab.example.org", "LAB"},
      {"[global]\nworkgroup =\n", "h", "WORKGROUP"},
      {"", "h", "WORKGROUP"},
      {"", "h.", "WORKGROUP"},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkgroupFrom(c.smbConf, c.fqdn), c.workgroup) << c.smbConf;
  // A machine with its own smb.conf may name another workgroup, so the fake host's result is
  // checked only where that file is absent.
  if (!std::filesystem::exists("/etc/samba/smb.conf")) {
    EXPECT_EQ(Workgroup(), "QTEST");  // the fake host's domain
  }
}

TEST(Accounts, ListsFakeUsersThenGroups) {
  std::vector<std::string> seen;
  for (const auto& a : ListAccounts()) {
    // Kind, name and SID go into one string, so that the single vector comparison below also
    // checks the order.
    seen.push_back((a.kind == AccountKind::Group ? "g:" : "u:") + a.name + "=" + SidToText(a.sid));
  }
  const std::vector<std::string> expected = {
      "u:alice=S-1-22-1-5001", "u:bob=S-1-22-1-5002",     "u:carol=S-1-22-1-5003",     "u:dave=S-1-22-1-5004",
      "g:alice=S-1-22-2-5001", "g:bob=S-1-22-2-5002",     "g:carol=S-1-22-2-5003",     "g:dave=S-1-22-2-5004",
      "g:modemusers=S-1-22-2-6000", "g:inner=S-1-22-2-6001"};
  EXPECT_EQ(seen, expected);
}

// The domain comes back as QHOST while the account keeps the typed qhost\alice. The SID text has a
// leading A, the form user entries have in an access list.
TEST(Accounts, LookupUserLocallyKeepsTheLoginAsTyped) {
  auto user = LookupUserLocally("qhost\\alice");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->domain, "QHOST");
  EXPECT_EQ(user->account, "qhost\\alice");
  EXPECT_EQ(user->sidText, "AS-1-22-1-5001");
  EXPECT_FALSE(LookupUserLocally("ghost"));
}

TEST(AccessList, ResolvedEntriesInOrder) {
  // Of the ten pieces five are dropped: the empty one, the X entry, the unresolvable 9999, the
  // bare A and the cut-off BS-1-5. The two entries for alice both stay, so the list is not reduced
  // to distinct accounts.
  auto entries = LoadAccessList(
      "AS-1-22-1-5002;;XS-1-5-11;AS-1-22-1-9999;BS-1-22-2-6000;As-1-22-1-5001;AS-1-5-11;A;BS-1-5;AS-1-22-1-5001");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].account, "bob");
  EXPECT_EQ(entries[0].domain, "QHOST");
  EXPECT_EQ(entries[0].sidText, "AS-1-22-1-5002");
  EXPECT_EQ(entries[1].account, "modemusers");
  EXPECT_EQ(entries[1].sidText, "BS-1-22-2-6000");
  EXPECT_EQ(entries[2].account, "alice");
  EXPECT_EQ(entries[2].sidText, "As-1-22-1-5001");  // kept exactly as written
  EXPECT_EQ(entries[3].account, "Authenticated Users");
  EXPECT_EQ(entries[3].domain, "NT AUTHORITY");
  EXPECT_EQ(entries[4].sidText, "AS-1-22-1-5001");
  EXPECT_TRUE(LoadAccessList("").empty());
  EXPECT_TRUE(LoadAccessList("AS-1-22-1-9999;BS-1-22-2-9999").empty());
}

TEST(VerifyPasswordTest, DomainIsSplitOffForThePasswordCheck) {
  struct Case {
    const char* login;
    const char* password;
    bool ok;
  };
  // ANY\alice passes because the part before the backslash is cut off and not compared with the
  // host, unlike in AccountNameToSidText, where OTHER\alice fails.
  const Case cases[] = {
      {"alice", "alicepw", true},   {"QHOST\\alice", "alicepw", true}, {"ANY\\alice", "alicepw", true},
      {"\\alice", "alicepw", false},  // a leading backslash is no domain: the whole login goes
      {"alice", "wrong", false},    {"alice", "", false},              {"carol", "carolpw", false},
      {"ghost", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyPassword(c.login, c.password), c.ok) << c.login;
}

TEST(CheckCredentialsTest, ByModeAndAccessList) {
  struct Case {
    int mode;
    const char* poolPassword;
    const char* accessList;
    const char* login;
    const char* password;
    int expected;
  };
  // Mode 3 compares only the pool password. Mode 2 needs a valid login as well as a list entry
  // that matches it: bob's right password still gives 0 when the list names only 5001.
  const Case cases[] = {
      // Pool password: the login is ignored.
      {3, "pw", "", "", "pw", 1},
      {3, "pw", "", "alice", "alicepw", 0},
      {3, "", "", "", "", 0},  // an empty pool password admits nobody
      // Account on the access list.
      {2, "", "AS-1-5-11", "alice", "alicepw", 1},
      {2, "", "AS-1-5-11", "bob", "bobpw", 1},
      {2, "", "AS-1-5-11", "alice", "bobpw", 0},
      {2, "", "AS-1-5-11", "", "", 0},            // empty login: no lookup at all
      {2, "", "AS-1-5-11", "ghost", "x", 0},      // unknown account
      {2, "", "AS-1-5-11", "frank", "frankpw", 0},  // PAM knows him, this machine does not
      {2, "", "AS-1-5-11", "carol", "carolpw", 0},  // account refused by PAM
      {2, "", "AS-1-22-1-5001", "alice", "alicepw", 1},
      {2, "", "AS-1-22-1-5001", "bob", "bobpw", 0},
      {2, "", "AS-1-22-1-5001", "QHOST\\alice", "alicepw", 1},
      {2, "", "AS-1-22-1-9999;AS-1-22-1-5002", "bob", "bobpw", 1},  // unresolvable entry skipped
      {2, "", "AS-1-22-1-9999", "alice", "alicepw", 0},
      {2, "", "As-1-22-1-5001", "alice", "alicepw", 0},  // lower-case "s-" never matches
      {2, "", "XS-1-5-11;;AS-1-22-1-5002", "alice", "alicepw", 0},
      {2, "", "", "alice", "alicepw", 0},
      {2, "", "AS-1-22-1-5001;BS-1-22-2-6000", "alice", "alicepw", 1},  // users first: no directory asked
      // Retired and unknown modes.
      {1, "pw", "AS-1-5-11", "alice", "alicepw", 0},
      {0, "pw", "AS-1-5-11", "alice", "alicepw", 0},
      {7, "pw", "AS-1-5-11", "alice", "alicepw", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckCredentials(pool(c.mode, c.poolPassword, c.accessList), c.login, c.password), c.expected)
        << "mode " << c.mode << " list '" << c.accessList << "' login '" << c.login << "'";
  }
}

TEST(CheckCredentialsTest, GroupEntryWithoutDirectoryRaises) {
  // The group is asked only after no user entry matched, and there is no
  // directory to ask.
  EXPECT_THROW(CheckCredentials(pool(2, "", "AS-1-22-1-5001;BS-1-22-2-6000"), "bob", "bobpw"), LdapError);
  // The password is wrong here and the error still comes, so the group question is put before a
  // bad password can end the check with 0.
  EXPECT_THROW(CheckCredentials(pool(2, "", "BS-1-22-2-6000"), "alice", "wrong"), LdapError);
  // A group this machine cannot resolve is skipped before any directory question.
  EXPECT_EQ(CheckCredentials(pool(2, "", "BS-1-22-2-9999"), "alice", "alicepw"), 0);
}

}  // namespace
}  // namespace quorin

// The environment has to be registered before the tests run, so this comes ahead of CwrapMain.
// GoogleTest takes ownership of the object and deletes it.
int main(int argc, char** argv) {
  ::testing::AddGlobalTestEnvironment(new quorin::testing::NeedsCwrap);
  return quorin::testing::CwrapMain(argc, argv);
}
