// CSSL_Server against real peers on loopback: settings and their error codes, the
// handshake with each Method, plain pass-through, timeouts, and parallel use.
#include "common/tls/cssl.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/tls/tls_peers.h"

namespace quorin {
namespace {

using testing::Child;
using testing::Fd;
using testing::kSamplePem;
using testing::TcpPair;
using testing::TlsClient;

// Runs the connection's TLS set-up steps on a server object; 1 when all succeeded.
int configure(CSSL_Server& s, const char* password = kDefaultCertificatePassword,
              const std::string& ciphers = BuildCipherList(0, 2, 0, 0, 1, 1, 1)) {
  // The password has to be set before the key file, because the sample's key is encrypted and is
  // decrypted while it loads. The chain stops at the first step that fails, so LastError() still
  // tells which one it was.
  if (s.SetPassword(password) && s.SetCertificateFile(kSamplePem) &&
      s.SetPrivateKeyFile(kSamplePem) && s.SetContextCipherList(ciphers.c_str())) {
    return 1;
  }
  return 0;
}

// Waits for a task that must end by itself; a hang becomes a failure, not a stuck run.
template <typename T>
T finishes(std::future<T>& f, int fd) {
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // ADD_FAILURE lets the function go on, which the fatal ASSERT macros could not do here: they
    // return without a value. Going on matters, since the future of std::async waits for its task
    // even when it is destroyed, and a stuck task would hang the whole program.
    ADD_FAILURE() << "peer did not finish";
    ::shutdown(fd, SHUT_RDWR);  // unblock it so the test can end
  }
  return f.get();
}

// --- settings and error codes -----------------------------------------------------------

TEST(CsslSettingsTest, PlainObjectRefusesEveryTlsSetting) {
  // Type 0 is the plain connection. No socket is needed, as neither the refused settings nor a
  // plain handshake exchanges any data.
  CSSL_Server s(-1, 0);
  struct Op {
    const char* name;
    int (*run)(CSSL_Server&);
  };
  // Lambdas without captures convert to plain function pointers, so the setters fit in one table
  // and run through one loop.
  const Op ops[] = {
      {"SetPassword", [](CSSL_Server& o) { return o.SetPassword("x"); }},
      {"SetCertificateFile", [](CSSL_Server& o) { return o.SetCertificateFile(kSamplePem); }},
      {"SetPrivateKeyFile", [](CSSL_Server& o) { return o.SetPrivateKeyFile(kSamplePem); }},
      {"SetContextCipherList", [](CSSL_Server& o) { return o.SetContextCipherList("HIGH"); }},
      {"SetCipherList", [](CSSL_Server& o) { return o.SetCipherList("HIGH"); }},
      {"SetVerifyLocations", [](CSSL_Server& o) { return o.SetVerifyLocations(kSamplePem); }},
      {"SetDHParamsFile", [](CSSL_Server& o) { return o.SetDHParamsFile(kSamplePem); }},
  };
  for (const Op& op : ops) {
    EXPECT_EQ(op.run(s), 0) << op.name;
    EXPECT_EQ(s.LastError(), kCsslNotTls) << op.name;
  }
  // On a plain object the handshake has nothing to do and succeeds. It also replaces the
  // kCsslNotTls left by the last refused setting.
  EXPECT_EQ(s.Handshake(), 1);
  EXPECT_EQ(s.LastError(), kCsslOk);
  EXPECT_EQ(s.Version(), "");
}

TEST(CsslSettingsTest, EmptyTextsFailWithTheirOwnCode) {
  CSSL_Server s(-1, 1);
  struct Op {
    const char* name;
    int (*run)(CSSL_Server&, const char*);
    int32_t code;
  };
  const Op ops[] = {
      {"SetPassword", [](CSSL_Server& o, const char* t) { return o.SetPassword(t); },
       kCsslPassword},
      {"SetCertificateFile", [](CSSL_Server& o, const char* t) { return o.SetCertificateFile(t); },
       kCsslCertificate},
      {"SetPrivateKeyFile", [](CSSL_Server& o, const char* t) { return o.SetPrivateKeyFile(t); },
       kCsslPrivateKey},
      {"SetContextCipherList",
       [](CSSL_Server& o, const char* t) { return o.SetContextCipherList(t); }, kCsslCipherList},
      {"SetVerifyLocations", [](CSSL_Server& o, const char* t) { return o.SetVerifyLocations(t); },
       kCsslVerify},
      {"SetDHParamsFile", [](CSSL_Server& o, const char* t) { return o.SetDHParamsFile(t); },
       kCsslDhParams},
  };
  for (const Op& op : ops) {
    // The cast gives both list elements the type const char*; with a bare nullptr the compiler
    // could not deduce the type of the list.
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
      EXPECT_EQ(op.run(s, text), 0) << op.name;
      EXPECT_EQ(s.LastError(), op.code) << op.name;
    }
  }
}

// The certificate path is used for the private key as well, so the file has to hold both.
struct SetupCase {
  const char* name;
  const char* password;
  const char* certificate;
  std::string ciphers;
  int32_t code;  // last error after the set-up steps
};

class CsslSetupTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(CsslSetupTest, StepsStopAtTheFirstFailure) {
  const SetupCase& c = GetParam();
  CSSL_Server s(-1, 2);  // a checking object, as the monitor makes one
  int ok = s.SetPassword(c.password);
  // A step runs only while the error is still 0, so the final code belongs to the first step that
  // failed. With a wrong password, SetPassword and the certificate succeed, the key fails with
  // kCsslPrivateKey, and the cipher step is skipped with ok left at 0.
  if (s.LastError() == 0) ok = s.SetCertificateFile(c.certificate);
  if (s.LastError() == 0) ok = s.SetPrivateKeyFile(c.certificate);
  if (s.LastError() == 0) ok = s.SetContextCipherList(c.ciphers.c_str());
  EXPECT_EQ(s.LastError(), c.code);
  EXPECT_EQ(ok, c.code == 0 ? 1 : 0);
}

// /proc/self/status can be opened and read but holds no PEM block, so NotPem fails on the content
// where MissingFile fails on the path. A wrong password shows up at the key, because storing it
// checks nothing against a file.
INSTANTIATE_TEST_SUITE_P(
    Files, CsslSetupTest,
    ::testing::Values(SetupCase{"SampleWithDefaultPassword", "qindralu", kSamplePem,
                                BuildCipherList(0, 2, 0, 0, 1, 1, 1), kCsslOk},
                      SetupCase{"WrongPassword", "not-the-password", kSamplePem,
                                BuildCipherList(0, 2, 0, 0, 1, 1, 1), kCsslPrivateKey},
                      SetupCase{"MissingFile", "qindralu", "/nonexistent/quorin/sample.pem",
                                BuildCipherList(0, 2, 0, 0, 1, 1, 1), kCsslCertificate},
                      SetupCase{"NotPem", "qindralu", "/proc/self/status",
                                BuildCipherList(0, 2, 0, 0, 1, 1, 1), kCsslCertificate},
                      SetupCase{"NoCipherSelected", "qindralu", kSamplePem,
                                BuildCipherList(2, 0, 0, 0, 1, 1, 1), kCsslCipherList}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CsslSettingsTest, PasswordCallbackCopiesOnlyWhenItFits) {
  CSSL_Server s(-1, 1);
  char buf[16];
  EXPECT_EQ(s.GetPassword(buf, sizeof buf), 0);  // none stored yet
  ASSERT_EQ(s.SetPassword("qindralu"), 1);
  EXPECT_EQ(s.GetPassword(buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "qindralu");
  // The stored password has 8 characters and needs 9 bytes with its zero. A buffer of 8 gets the
  // answer 0 and not a shortened password, which would look like a wrong one.
  EXPECT_EQ(s.GetPassword(buf, 8), 0);  // no room for the terminating zero
  EXPECT_EQ(s.GetPassword(buf, 9), 8);
}

TEST(CsslSettingsTest, PasswordCallbackReachesTheSession) {
  CSSL_Server s(-1, 2);
  ASSERT_EQ(s.SetPassword("qindralu"), 1);
  ASSERT_EQ(s.SetCertificateFile(kSamplePem), 1);
  // A callback that answers with a wrong password replaces the stored one...
  ASSERT_EQ(s.SetPasswordCallback([](char* buf, int size, int, void*) {
    const char wrong[] = "wrong";
    // sizeof wrong is 6, as it counts the terminating zero. The callback returns 5, since OpenSSL
    // expects the length without it.
    if (size < static_cast<int>(sizeof wrong)) return 0;
    std::memcpy(buf, wrong, sizeof wrong);
    return static_cast<int>(sizeof wrong - 1);
  }),
            1);
  EXPECT_EQ(s.SetPrivateKeyFile(kSamplePem), 0);
  EXPECT_EQ(s.LastError(), kCsslPrivateKey);
  // ...and no callback means the stored password again.
  ASSERT_EQ(s.SetPasswordCallback(nullptr), 1);
  // The key is loaded into the same object that has just refused it, so a failed load must not
  // spoil a later one.
  EXPECT_EQ(s.SetPrivateKeyFile(kSamplePem), 1);
}

TEST(CsslSettingsTest, VerifyLocations) {
  const struct {
    const char* path;
    int result;
  } cases[] = {{kSamplePem, 1}, {"/nonexistent/quorin/ca.pem", 0}, {"/proc/self/status", 0}};
  // One object serves all the cases, so each call has to set LastError() anew: the two failures
  // come after a success and must replace its kCsslOk.
  CSSL_Server s(-1, 1);
  for (const auto& c : cases) {
    EXPECT_EQ(s.SetVerifyLocations(c.path), c.result) << c.path;
    EXPECT_EQ(s.LastError(), c.result ? kCsslOk : kCsslVerify) << c.path;
  }
}

TEST(CsslSettingsTest, UnknownMethodFailsEveryStep) {
  CSSL_Server s(-1, 6);
  // Construction with an unknown method reports nothing by itself; the failure shows in the steps
  // after it. Which step reports it first is left open, so the check asks for some error and not
  // for a certain code.
  EXPECT_EQ(configure(s), 0);
  EXPECT_NE(s.LastError(), kCsslOk);
  // The bound of 100 ms keeps a handshake that does start from waiting without end.
  EXPECT_EQ(s.Handshake(100), 0);
  EXPECT_EQ(s.LastError(), kCsslHandshake);
}

struct ListCase {
  const char* name;
  const char* list;
  int result;
};

TEST(CsslSettingsTest, CipherListsOnContextAndSession) {
  // OpenSSL skips words it does not know and fails when no cipher is left. The second list selects
  // nothing for that reason, the third because it has exclusions but no word that adds a cipher.
  const ListCase cases[] = {{"Defaults", "!aNULL:!eNULL:@STRENGTH:HIGH:-RC4:-3DES:", 1},
                            {"UnknownWordsOnly", "NOSUCHCIPHER:ANOTHER", 0},
                            {"NoPositiveSelector", "!aNULL:!eNULL:@STRENGTH:-RC4:-3DES:", 0}};
  CSSL_Server s(-1, 1);
  for (const ListCase& c : cases) {
    // Each list goes to the context and then to the session, and the error is read after each
    // call, so one result cannot hide the other.
    EXPECT_EQ(s.SetContextCipherList(c.list), c.result) << c.name;
    EXPECT_EQ(s.LastError(), c.result ? kCsslOk : kCsslCipherList) << c.name;
    EXPECT_EQ(s.SetCipherList(c.list), c.result) << c.name;
    EXPECT_EQ(s.LastError(), c.result ? kCsslOk : kCsslCipherList) << c.name;
  }
  // The last list was refused, yet clearing must still succeed.
  EXPECT_EQ(s.ClearCipherList(), 1);
}

// DH parameter files made by the openssl command in a scratch folder.
class DhParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/quorin-dh-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_TRUE(makeParams("DH", "dh_param:ffdhe2048", dir_ + "/dh.pem"));
    ASSERT_TRUE(makeParams("EC", "ec_paramgen_curve:P-256", dir_ + "/ec.pem"));
  }
  void TearDown() override {
    // rmdir removes empty folders only, so both files have to go first.
    for (const char* f : {"/dh.pem", "/ec.pem"}) ::unlink((dir_ + f).c_str());
    ::rmdir(dir_.c_str());
  }
  static bool makeParams(const char* algorithm, const char* option, const std::string& out) {
    Child c({"openssl", "genpkey", "-genparam", "-algorithm", algorithm, "-pkeyopt", option, "-out",
             out});
    c.closeStdin();
    const int status = c.finish();
    // The exit code has a meaning only if the child ended by itself. A child killed by a signal
    // fails the first test and counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::string dir_;
};

TEST_F(DhParamsTest, OnlyDhParametersApply) {
  struct Case {
    std::string path;
    int result;
  };
  // The failures differ in kind: ec.pem holds valid parameters of another algorithm, the sample
  // holds a certificate and a key but no parameters, and the last path does not exist.
  const Case cases[] = {
      {dir_ + "/dh.pem", 1}, {dir_ + "/ec.pem", 0}, {kSamplePem, 0}, {dir_ + "/missing.pem", 0}};
  CSSL_Server s(-1, 2);
  for (const Case& c : cases) {
    EXPECT_EQ(s.SetDHParamsFile(c.path.c_str()), c.result) << c.path;
    EXPECT_EQ(s.LastError(), c.result ? kCsslOk : kCsslDhParams) << c.path;
  }
}

// --- handshake against openssl s_client ------------------------------------------------

struct SClientCase {
  // The client flag and the server's method together decide the version: method 2 with -tls1_2
  // settles on TLSv1.2, while method 3 has no version in common with that client.
  const char* name;
  int method;
  const char* clientFlag;  // protocol choice of the client, "" for its defaults
  const char* version;     // expected version, nullptr when the handshake must fail
};

class SClientTest : public ::testing::TestWithParam<SClientCase> {};

TEST_P(SClientTest, HandshakeVersionAndDataBothWays) {
  const SClientCase& c = GetParam();
  int port = 0;
  // The socket listens before the client starts, so its connection cannot be refused; the kernel
  // holds it until accept4 takes it.
  Fd listener = testing::listenLoopback(&port);
  // -brief makes s_client print a short summary with the protocol version, which the test searches
  // for. -nocommands stops it from taking typed letters as commands, and -ign_eof keeps it running
  // when its input ends.
  std::vector<std::string> args = {
      "openssl", "s_client",    "-connect", "127.0.0.1:" + std::to_string(port),
      "-brief",  "-nocommands", "-ign_eof"};
  // An empty flag has to be left out, because openssl would receive it as an empty argument.
  if (*c.clientFlag) args.emplace_back(c.clientFlag);
  Child client(args);
  Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(fd.get(), 0);

  // release() hands the descriptor to the server object, whose destructor closes it. If fd kept it
  // too, it would be closed twice.
  CSSL_Server server(fd.release(), c.method);
  ASSERT_EQ(configure(server), 1) << server.LastError();
  if (c.version == nullptr) {
    EXPECT_EQ(server.Handshake(), 0);
    EXPECT_EQ(server.LastError(), kCsslHandshake);
    EXPECT_EQ(server.Version(), "");
    // Close comes before finish() so that the wait for the client does not happen on a connection
    // that is still open.
    server.Close();
    client.finish();
    return;
  }
  ASSERT_EQ(server.Handshake(), 1) << client.readUntil("", 2000);
  EXPECT_EQ(server.Version(), c.version);
  // The version is checked at both ends, as the server's own word would not show what the client
  // agreed to.
  EXPECT_NE(client.readUntil(c.version).find(c.version), std::string::npos);

  ASSERT_TRUE(client.write("hello from the client\n"));
  std::string got;
  char buf[256];
  // A stream may deliver the line in pieces, so they are collected up to the line feed. The limit
  // of 100 rounds ends a loop that gets no line feed, and the check on n keeps a -1 from becoming
  // a huge size in append.
  for (int i = 0; i < 100 && got.find('\n') == std::string::npos; ++i) {
    const int n = server.Read(buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "hello from the client\n");

  // The bytes \xFF and \x01 are not printable text, so a path that treated the data as text would
  // show up here.
  const std::string reply = "reply \xFF\x01 from the server\n";
  EXPECT_EQ(server.Write(reply.data(), static_cast<int>(reply.size())),
            static_cast<int>(reply.size()));
  EXPECT_NE(client.readUntil("from the server").find(reply), std::string::npos);
  server.Close();
  client.finish();
}

// Methods 1 and 4 accept TLS 1.2 or 1.3 like method 2 in these cases, and each settles on the
// highest version both ends allow. Method 3 takes TLS 1.3 alone.
INSTANTIATE_TEST_SUITE_P(
    Methods, SClientTest,
    ::testing::Values(SClientCase{"AnyTls", 1, "", "TLSv1.3"},
                      SClientCase{"Tls12Or13", 2, "", "TLSv1.3"},
                      SClientCase{"Tls12Or13With12Client", 2, "-tls1_2", "TLSv1.2"},
                      SClientCase{"Tls13Only", 3, "", "TLSv1.3"},
                      SClientCase{"Tls13OnlyRefuses12Client", 3, "-tls1_2", nullptr},
                      SClientCase{"AnyTls1x", 4, "", "TLSv1.3"},
                      SClientCase{"AnyTls1xWith12Client", 4, "-tls1_2", "TLSv1.2"},
                      // OpenSSL 3 has no SSL 3.0: this Method can never complete a handshake.
                      SClientCase{"Ssl3Only", 5, "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// --- handshake against an in-test OpenSSL client ----------------------------------------

struct ClientCase {
  const char* name;
  int method;
  // 0 leaves that end of the client's version range open: minimum 0 with maximum TLS1_2_VERSION is
  // a client that cannot offer TLS 1.3.
  int clientMin, clientMax;
  std::string ciphers;
  const char* version;  // nullptr: the handshake must fail
};

class InTestClientTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(InTestClientTest, Handshake) {
  const ClientCase& c = GetParam();
  TcpPair pair = testing::makeTcpPair();
  CSSL_Server server(pair.server.release(), c.method);
  ASSERT_EQ(configure(server, "qindralu", c.ciphers), 1);
  const int clientFd = pair.client.get();
  // Each side of a handshake waits for the other's messages, so the client needs a thread of its
  // own. It borrows the descriptor from pair, which is declared earlier and so outlives the task.
  // An empty result means that the client's handshake failed.
  auto client = std::async(std::launch::async, [&] {
    testing::blockSigpipeInThisThread();
    TlsClient tc(clientFd, c.clientMin, c.clientMax, "ALL");  // Camellia and ARIA too
    if (!tc.connect()) return std::string();
    return tc.version() + " " + tc.cipher();
  });
  const int ok = server.Handshake(20000);
  // When the server gives up, the client may still be waiting for an answer. The shutdown ends
  // that wait, so finishes() returns at once and not after its 60 seconds.
  if (!ok) ::shutdown(clientFd, SHUT_RDWR);
  const std::string clientSaw = finishes(client, clientFd);
  if (c.version == nullptr) {
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(server.LastError(), kCsslHandshake);
    return;
  }
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(server.Version(), c.version);
  // clientSaw starts with the version, as in "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256", so a match at
  // position 0 means that both ends name the same one.
  EXPECT_EQ(clientSaw.rfind(c.version, 0), 0u) << clientSaw;
  // The colon belongs to the search: "-AES:" stands for the whole family switched off, whereas
  // "-AES128:" is part of lists that still allow AES.
  if (c.ciphers.find("-AES:") != std::string::npos) {
    EXPECT_EQ(clientSaw.find("AES"), std::string::npos) << clientSaw;
  }
}

// A list built with the last two switches at 0 ends in -tls1_3. Method 1 can then go down to TLS
// 1.2 with the Camellia and ARIA ciphers that remain, but method 3 has no lower version to go to.
INSTANTIATE_TEST_SUITE_P(
    Ranges, InTestClientTest,
    ::testing::Values(
        ClientCase{"Tls13OnlyAccepts13", 3, TLS1_3_VERSION, 0, BuildCipherList(0, 2, 0, 0, 1, 1, 1),
                   "TLSv1.3"},
        ClientCase{"Tls13OnlyRefuses12Only", 3, 0, TLS1_2_VERSION,
                   BuildCipherList(0, 2, 0, 0, 1, 1, 1), nullptr},
        ClientCase{"Tls12Or13Takes12", 2, 0, TLS1_2_VERSION, BuildCipherList(0, 2, 0, 0, 1, 1, 1),
                   "TLSv1.2"},
        ClientCase{"Ssl3OnlyFails", 5, 0, 0, BuildCipherList(0, 2, 1, 1, 1, 1, 1), nullptr},
        // With AES switched off TLS 1.3 must not fall back to its AES suites.
        ClientCase{"AesOffUnderTls13", 3, 0, 0, BuildCipherList(2, 2, 0, 0, 1, 1, 0), "TLSv1.3"},
        ClientCase{"AesOffUnderTls12", 2, 0, TLS1_2_VERSION, BuildCipherList(2, 2, 0, 0, 1, 1, 0),
                   "TLSv1.2"},
        // Neither AES nor ChaCha20 leaves no TLS 1.3 suite: TLS 1.2 is negotiated instead,
        // and a TLS 1.3-only server has nothing to offer.
        ClientCase{"NoTls13SuitesFallsBackTo12", 1, 0, 0, BuildCipherList(2, 2, 0, 0, 1, 0, 0),
                   "TLSv1.2"},
        ClientCase{"NoTls13SuitesTls13OnlyFails", 3, 0, 0, BuildCipherList(2, 2, 0, 0, 1, 0, 0),
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// --- bounded handshake ----------------------------------------------------------------

struct StallCase {
  const char* name;
  std::string sent;  // what the client sends before going silent
};

class HandshakeBoundTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(HandshakeBoundTest, SilentOrStalledClientFailsAfterTheBound) {
  TcpPair pair = testing::makeTcpPair();
  const std::string& sent = GetParam().sent;
  if (!sent.empty()) {
    // The bytes wait in the kernel's buffer before the server object exists, so the handshake
    // meets the stall from its start.
    ASSERT_EQ(::send(pair.client.get(), sent.data(), sent.size(), 0),
              static_cast<ssize_t>(sent.size()));
  }
  CSSL_Server server(pair.server.release(), 2);
  ASSERT_EQ(configure(server), 1);
  // The client's descriptor stays open in pair until the test ends, so what ends the handshake is
  // the 150 ms limit and not a closed connection.
  EXPECT_EQ(server.Handshake(150), 0);
  EXPECT_EQ(server.LastError(), kCsslHandshake);
}

// The length 8 is given because the text contains zero bytes; without it std::string would stop
// before the fifth byte. Bytes four and five are the record length, 0x0200 = 512.
INSTANTIATE_TEST_SUITE_P(
    Clients, HandshakeBoundTest,
    ::testing::Values(StallCase{"SendsNothing", ""},
                      // A handshake record header announcing 512 bytes, then only four.
                      StallCase{"StallsInClientHello",
                                std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakeTest, PlainClientIsRefusedInClearText) {
  TcpPair pair = testing::makeTcpPair();
  const std::string typed = "hello\r\n";
  ASSERT_EQ(::send(pair.client.get(), typed.data(), typed.size(), 0),
            static_cast<ssize_t>(typed.size()));
  CSSL_Server server(pair.server.release(), 2);
  ASSERT_EQ(configure(server), 1);
  // Typed text is not a TLS record, so the handshake fails on its content, well before the bound
  // of 5000 ms.
  ASSERT_EQ(server.Handshake(5000), 0);
  EXPECT_EQ(server.LastError(), kCsslHandshake);
  // The switch to plain has to come before the refusal and before Close: on a TLS object Close
  // sends a close_notify, which this client would receive as stray bytes after the text.
  server.SwitchToPlain();
  EXPECT_EQ(server.Type(), 0);
  const std::string refusal = "\r\nServer Requires SSL\\TLS Encryption\r\n";
  EXPECT_EQ(server.RawSend(refusal.data(), static_cast<int>(refusal.size())),
            static_cast<int>(refusal.size()));
  server.Close();
  // Exactly the text: no TLS record (alert) reaches a client that never spoke TLS.
  EXPECT_EQ(testing::recvExactly(pair.client.get(), 4096), refusal);
}

// --- plain pass-through -----------------------------------------------------------------

TEST(PlainTest, BytesPassUnchangedBothWays) {
  TcpPair pair = testing::makeTcpPair();
  CSSL_Server server(pair.server.release(), 0);
  ASSERT_EQ(server.Handshake(), 1);
  std::string all;
  // All 256 byte values are sent, among them zero and those above 127, so a path that stops at a
  // zero or changes a byte is noticed.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  ASSERT_EQ(server.Write(all.data(), static_cast<int>(all.size())), 256);
  EXPECT_EQ(testing::recvExactly(pair.client.get(), 256), all);

  ASSERT_EQ(::send(pair.client.get(), all.data(), all.size(), 0), 256);
  std::string got;
  char buf[100];
  // The buffer takes 100 bytes, so the 256 arrive in at least three reads.
  for (int i = 0; i < 256 && got.size() < all.size(); ++i) {
    const int n = server.Read(buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 100);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, all);
  // A length of 0 gives 0 and not the -1 of a failure.
  EXPECT_EQ(server.Write(buf, 0), 0);
  EXPECT_EQ(server.RawSend(buf, 0), 0);

  // The client has read everything sent to it, so closing ends the stream in order. With unread
  // data left, TCP would send a reset and Read could fail instead of returning 0.
  pair.client.reset();  // peer closes: recv's 0 comes through
  EXPECT_EQ(server.Read(buf, sizeof buf), 0);
}

TEST(AcceptTest, ListeningObjectHandsOutConfiguredSessions) {
  int port = 0;
  Fd listener = testing::listenLoopback(&port);
  CSSL_Server acceptor(listener.release(), 2);
  // The settings are made once on the listening object; the session from Accept() gets no set-up
  // of its own and still completes a TLS handshake.
  ASSERT_EQ(configure(acceptor), 1);
  Fd clientFd = testing::connectLoopback(port);
  // Accept() does the handshake as well, in this thread, so the client has to answer from another
  // one. The TCP connection is already waiting in the listener's queue.
  auto client = std::async(std::launch::async, [&] {
    testing::blockSigpipeInThisThread();
    TlsClient tc(clientFd.get(), 0, 0);
    if (!tc.connect() || !tc.writeAll("ping\n")) return std::string();
    return tc.readExactly(5);
  });
  std::unique_ptr<CSSL_Server> session = acceptor.Accept();
  ASSERT_NE(session, nullptr) << acceptor.LastError();
  EXPECT_EQ(acceptor.LastError(), kCsslOk);
  // The version is known as soon as Accept() returns, which shows that the handshake is over by
  // then.
  EXPECT_EQ(session->Version(), "TLSv1.3");
  char line[32];
  // The count of 5 includes the line feed, and a zero is written behind it.
  EXPECT_EQ(session->ReadLine(line, sizeof line), 5);
  EXPECT_STREQ(line, "ping\n");
  EXPECT_EQ(session->WriteText("pong\n"), 5);
  EXPECT_EQ(finishes(client, clientFd.get()), "pong\n");
}

TEST(ReadLineTest, StopsAtLineFeedOrFullBuffer) {
  TcpPair pair = testing::makeTcpPair();
  CSSL_Server server(pair.server.release(), 0);
  const std::string sent = "one\ntwo-and-more\n";
  ASSERT_EQ(::send(pair.client.get(), sent.data(), sent.size(), 0),
            static_cast<ssize_t>(sent.size()));
  char buf[8];
  EXPECT_EQ(server.ReadLine(buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "one\n");
  // The buffer of 8 holds 7 characters and the zero. The second line has 13 bytes with its line
  // feed, so it comes as 7 and then 6, and the unread part waits for the next call.
  EXPECT_EQ(server.ReadLine(buf, sizeof buf), 7);  // one byte short of full
  EXPECT_STREQ(buf, "two-and");
  EXPECT_EQ(server.ReadLine(buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "-more\n");
  pair.client.reset();
  EXPECT_EQ(server.ReadLine(buf, sizeof buf), 0);
}

// --- read timeouts ----------------------------------------------------------------------

// A TLS pair with the handshake done; the client object lives in the test.
struct TlsPair {
  TcpPair tcp;
  std::unique_ptr<CSSL_Server> server;
  std::unique_ptr<TlsClient> client;
};

TlsPair makeTlsPair(int method = 2) {
  TlsPair p;
  p.tcp = testing::makeTcpPair();
  p.server = std::make_unique<CSSL_Server>(p.tcp.server.release(), method);
  // Set-up errors are thrown because the ASSERT macros need a function that returns void.
  // GoogleTest reports the exception as a failure of the calling test.
  if (configure(*p.server) != 1) throw std::runtime_error("set-up failed");
  p.client = std::make_unique<TlsClient>(p.tcp.client.get(), 0, 0);
  auto connected = std::async(std::launch::async, [&p] {
    testing::blockSigpipeInThisThread();
    return p.client->connect();
  });
  const int ok = p.server->Handshake(20000);
  if (!ok) ::shutdown(p.tcp.client.get(), SHUT_RDWR);
  // connected.get() stands first, so it is called whether or not the server's side succeeded, and
  // the task is done with p before p is returned. Both ends are held by pointer, so their
  // addresses stay the same when p is moved.
  if (!connected.get() || !ok) throw std::runtime_error("handshake failed");
  return p;
}

TEST(ReadTimeoutTest, PlainAndTlsReadsGiveUpAndRecover) {
  for (int method : {0, 3}) {
    SCOPED_TRACE(method);
    // Both pairs are declared outside the branches, because the client's end has to stay open for
    // the whole round. In either case tls.server owns the server object.
    TlsPair tls;
    TcpPair plain;
    CSSL_Server* server = nullptr;
    if (method == 0) {
      plain = testing::makeTcpPair();
      tls.server = std::make_unique<CSSL_Server>(plain.server.release(), 0);
    } else {
      tls = makeTlsPair(method);
    }
    server = tls.server.get();
    char buf[64];
    server->SetReadTimeout(1);
    // A read that runs out of time returns -1 like a failed one, and LastReadTimedOut() tells the
    // two apart. A closed peer gives 0.
    EXPECT_EQ(server->Read(buf, sizeof buf), -1);
    EXPECT_TRUE(server->LastReadTimedOut());

    const std::string data = "late";
    if (method == 0) {
      ASSERT_EQ(::send(plain.client.get(), data.data(), data.size(), 0), 4);
    } else {
      ASSERT_TRUE(tls.client->writeAll(data));
    }
    // 0 means no limit. The timed-out read must leave the connection usable: data sent after it
    // arrives whole, and the flag is cleared again.
    server->SetReadTimeout(0);  // now wait as long as it takes
    std::string got;
    for (int i = 0; i < 10 && got.size() < data.size(); ++i) {
      const int n = server->Read(buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, data);
    EXPECT_FALSE(server->LastReadTimedOut());
  }
}

// --- parallel read and write -------------------------------------------------------------

TEST(ConcurrencyTest, WritesFlowWhileAReaderWaits) {
  TlsPair p = makeTlsPair(3);
  // 400 records of 3000 bytes make 1,200,000 bytes.
  constexpr int kRecords = 400;
  constexpr int kRecordSize = 3000;  // several times the socket buffers in total
  const std::string request(5000, 'q');

  // The reader waits in Read for the whole time the writer is busy.
  std::atomic<bool> readerStarted{false};
  auto reader = std::async(std::launch::async, [&] {
    // This is set just before the first Read, so the writes begin at about the moment the reader
    // starts to wait.
    readerStarted = true;
    std::string got;
    char buf[1024];
    for (int i = 0; i < 10000 && got.size() < request.size(); ++i) {
      const int n = p.server->Read(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  });
  // On a busy machine the reader's thread may start late: the writes begin once it runs.
  for (int i = 0; i < 5000 && !readerStarted.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto writer = std::async(std::launch::async, [&] {
    for (int r = 0; r < kRecords; ++r) {
      // Each record is filled with one letter, A to Z and then A again from r = 26, so lost, mixed
      // or reordered records can be seen in what the client received.
      const std::string record(kRecordSize, static_cast<char>('A' + r % 26));
      // On failure the task returns the index of the record that was not written, so the
      // comparison with 400 tells how far it got.
      if (p.server->Write(record.data(), kRecordSize) != kRecordSize) return r;
    }
    return kRecords;
  });
  // The client takes everything the server writes, and only then sends its request.
  const std::string received =
      p.client->readExactly(static_cast<std::size_t>(kRecords) * kRecordSize);
  EXPECT_EQ(finishes(writer, p.tcp.client.get()), kRecords);
  // The size has to be right before the loop, since substr throws when its start lies behind the
  // end of the text.
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kRecords) * kRecordSize);
  for (int r = 0; r < kRecords; ++r) {
    ASSERT_EQ(received.substr(static_cast<std::size_t>(r) * kRecordSize, kRecordSize),
              std::string(kRecordSize, static_cast<char>('A' + r % 26)))
        << "record " << r;
  }
  EXPECT_TRUE(readerStarted.load());
  // Until now the reader has had no data at all. If Read held a lock that Write needs, the writer
  // could not have finished above.
  ASSERT_TRUE(p.client->writeAll(request));
  EXPECT_EQ(finishes(reader, p.tcp.client.get()), request);
}

TEST(ConcurrencyTest, ReadsFlowWhileAWriterIsStuck) {
  TlsPair p = makeTlsPair(2);
  // One write far larger than the socket buffers: it stays stuck until the client reads.
  const std::string big(16 << 20, 'w');
  auto writer = std::async(std::launch::async, [&] {
    return p.server->Write(big.data(), static_cast<int>(big.size()));
  });
  // Wait until the server's send queue stops moving: the writer is then waiting in poll.
  const int serverFd = p.server->Socket();
  int last = -1, stable = 0;
  for (int i = 0; i < 500 && stable < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int queued = 0;
    ASSERT_EQ(::ioctl(serverFd, SIOCOUTQ, &queued), 0);
    // SIOCOUTQ reports the bytes still held in the send queue. Samples are 20 ms apart, and three
    // repeats in a row of the same non-zero value are needed: 500, 900, 900, 900, 900 gives 0, 0,
    // 1, 2, 3. A change or an empty queue starts the count again. 500 rounds limit the wait to
    // about 10 seconds.
    stable = queued > 0 && queued == last ? stable + 1 : 0;
    last = queued;
  }
  EXPECT_EQ(stable, 3) << "the writer never filled the socket";

  const std::string request = "request while the writer waits";
  ASSERT_TRUE(p.client->writeAll(request));
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char buf[256];
    for (int i = 0; i < 100 && got.size() < request.size(); ++i) {
      const int n = p.server->Read(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  });
  // The request has to be read while the big write is still stuck. The client takes its data only
  // afterwards, because draining it earlier would free the writer and prove nothing.
  EXPECT_EQ(finishes(reader, p.tcp.client.get()), request);

  const std::string received = p.client->readExactly(big.size());
  EXPECT_EQ(finishes(writer, p.tcp.client.get()), static_cast<int>(big.size()));
  // EXPECT_TRUE on the comparison keeps a failure from printing both texts of 16 MB.
  EXPECT_TRUE(received == big);
}

TEST(ConcurrencyTest, CloseWakesABlockedReader) {
  for (int method : {0, 2}) {
    SCOPED_TRACE(method);
    TcpPair plain;
    TlsPair tls;
    CSSL_Server* server = nullptr;
    int clientFd = -1;
    if (method == 0) {
      plain = testing::makeTcpPair();
      tls.server = std::make_unique<CSSL_Server>(plain.server.release(), 0);
      clientFd = plain.client.get();
    } else {
      tls = makeTlsPair(method);
      clientFd = tls.tcp.client.get();
    }
    server = tls.server.get();
    std::promise<void> entering;
    auto reader = std::async(std::launch::async, [&] {
      char buf[64];
      // The promise tells that the thread is running, not that it is already in Read; the short
      // sleep below covers the steps between.
      entering.set_value();
      return server->Read(buf, sizeof buf);  // no time limit: only Close can end it
    });
    entering.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it reach poll
    // Close runs as a task of its own, so that if it blocks against the reader, finishes() reports
    // it and the test does not hang.
    auto closer = std::async(std::launch::async, [&] { return server->Close(); });
    EXPECT_EQ(finishes(closer, clientFd), 1);
    // The woken read may see an ended stream or an error, so both 0 and -1 are accepted. A
    // positive count would mean data that nobody sent.
    EXPECT_LE(finishes(reader, clientFd), 0);
    EXPECT_EQ(server->Close(), 1);  // again: nothing more happens
    char buf[8];
    // After Close the object can still be called: a write fails with -1, and a read returns at
    // once without waiting for data.
    EXPECT_EQ(server->Write("x", 1), -1);
    EXPECT_LE(server->Read(buf, sizeof buf), 0);
  }
}

TEST(ConcurrencyTest, CloseSendsCloseNotifyAndTheDestructorClosesTheDescriptor) {
  TlsPair p = makeTlsPair(2);
  // The number is kept because the server object is gone by the time of the last checks.
  const int fd = p.server->Socket();
  p.server->Close();
  // F_GETFD succeeds on any open descriptor. While it stays open, its number cannot be given to
  // another file, so a thread still inside Read or Write cannot end up on a foreign one.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "Close must leave the descriptor open";
  char buf[16];
  EXPECT_EQ(p.client->readSome(buf, sizeof buf), 0);  // a clean close_notify, not an abort
  p.server.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  // errno comes from the fcntl call above, so no other call may be put between the two checks.
  EXPECT_EQ(errno, EBADF);
}

TEST(ConcurrencyTest, WriteToAVanishedPeerFailsWithoutSigpipe) {
  // SIGPIPE keeps its default action here: a raised one would end the test program.
  for (int method : {0, 2}) {
    SCOPED_TRACE(method);
    TcpPair plain;
    TlsPair tls;
    if (method == 0) {
      plain = testing::makeTcpPair();
      tls.server = std::make_unique<CSSL_Server>(plain.server.release(), 0);
      plain.client.reset();
    } else {
      tls = makeTlsPair(method);
      // The client object goes first because it works on the descriptor that the next line closes.
      tls.client.reset();
      tls.tcp.client.reset();
    }
    const std::string chunk(16384, 'z');
    int result = 1;
    // Early writes can still succeed, as the kernel takes the bytes before it learns that the peer
    // is gone. The loop goes on until a write fails, for at most 200 times 16384 bytes, about 3.3
    // million. result starts at 1 so that the first round runs.
    for (int i = 0; i < 200 && result > 0; ++i) {
      result = tls.server->Write(chunk.data(), static_cast<int>(chunk.size()));
    }
    EXPECT_EQ(result, -1);
  }
}

}  // namespace
}  // namespace quorin
