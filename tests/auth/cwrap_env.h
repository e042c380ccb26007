#pragma once
// Runs a test program under cwrap: fake users and groups through nss_wrapper,
// passwords through pam_wrapper with pam_matrix, never the machine's accounts.
//
// main() calls CwrapMain: the first start writes the fake files to a scratch
// folder and starts the program again with the wrappers preloaded.
#include <gtest/gtest.h>
#include <glob.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorin::testing {

inline constexpr const char* kFakeHost = "qhost.qtest.example";

// nss_wrapper and pam_wrapper open libc and libpam with RTLD_DEEPBIND, which the
// sanitizer runtimes refuse: sanitizer builds run without them and skip what
// needs fake accounts.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kWrappersUnavailable = true;
#else
inline constexpr bool kWrappersUnavailable = false;
#endif
#define QUORIN_SKIP_WITHOUT_CWRAP() \
  if (::quorin::testing::kWrappersUnavailable) GTEST_SKIP() << "cwrap cannot run under a sanitizer"

// For programs whose every test needs the fake accounts.
class NeedsCwrap : public ::testing::Environment {
 public:
  void SetUp() override { QUORIN_SKIP_WITHOUT_CWRAP(); }
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string PamMatrixModule() {
  glob_t g{};
  std::string found;
  if (::glob("/usr/lib/*/pam_wrapper/pam_matrix.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
  ::globfree(&g);
  return found;
}

inline std::string CwrapDir() {
  const char* d = std::getenv("QUORIN_CWRAP_DIR");
  return d ? d : "";
}

inline int CwrapMain(int argc, char** argv) {
  if (CwrapDir().empty()) {
    const std::string module = PamMatrixModule();
    if (module.empty()) {
      std::fprintf(stderr, "pam_matrix.so not found: install libpam-wrapper\n");
      return 1;
    }
    char pattern[] = "/tmp/quorin-cwrap-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    std::filesystem::create_directory(dir + "/pam.d");
    WriteText(dir + "/passwd",
              "alice:x:5001:5001:Alice:/nonexistent:/bin/false\n"
              "bob:x:5002:5002:Bob:/nonexistent:/bin/false\n"
              "carol:x:5003:5003:Carol:/nonexistent:/bin/false\n"
              "dave:x:5004:5004:Dave:/nonexistent:/bin/false\n");
    WriteText(dir + "/group",
              "alice:x:5001:\nbob:x:5002:\ncarol:x:5003:\ndave:x:5004:\n"
              "modemusers:x:6000:alice\ninner:x:6001:\n");
    // carol's password is right but her account is not open to this service.
    WriteText(dir + "/passdb",
              "alice:alicepw:quorinsvc\nbob:bobpw:quorinsvc\ncarol:carolpw:elsewhere\n"
              "dave:davepw:quorinsvc\nfrank:frankpw:quorinsvc\n");
    const std::string args = module + " passdb=" + dir + "/passdb\n";
    WriteText(dir + "/pam.d/quorinsvc", "auth required " + args + "account required " + args);
    ::setenv("QUORIN_CWRAP_DIR", dir.c_str(), 1);
    if (!kWrappersUnavailable) ::setenv("LD_PRELOAD", "libpam_wrapper.so:libnss_wrapper.so", 1);
    ::setenv("PAM_WRAPPER", "1", 1);
    ::setenv("PAM_WRAPPER_SERVICE_DIR", (dir + "/pam.d").c_str(), 1);
    ::setenv("NSS_WRAPPER_PASSWD", (dir + "/passwd").c_str(), 1);
    ::setenv("NSS_WRAPPER_GROUP", (dir + "/group").c_str(), 1);
    ::setenv("NSS_WRAPPER_HOSTNAME", kFakeHost, 1);
    ::execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(CwrapDir(), ec);
  return rc;
}

}  // namespace quorin::testing
