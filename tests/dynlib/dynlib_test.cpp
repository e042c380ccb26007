// The loader of optional libraries, against real libraries of this machine and
// names that no machine has.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/dynlib/dynlib.h"

namespace quorin {
namespace {

using CosFn = double (*)(double);
using StrlenFn = size_t (*)(const char*);

TEST(DynamicLibrary, AMissingLibraryIsAClearErrorAndFillsNothing) {
  DynamicLibrary library("libquorin-absent.so.7");
  CosFn cosine = nullptr;
  EXPECT_FALSE(library.Load({Slot("cos", cosine)}));
  EXPECT_EQ(cosine, nullptr);
  // rfind from position 0 can match only at the start, so a result of 0 means the message opens
  // with the library's name and a colon.
  EXPECT_EQ(library.Error().rfind("libquorin-absent.so.7: ", 0), 0u) << library.Error();
  // This is glibc's own wording for a failed dlopen, so the check depends on the C library in use.
  EXPECT_NE(library.Error().find("cannot open shared object file"), std::string::npos) << library.Error();
  // The answer stays: no second attempt, no crash.
  EXPECT_FALSE(library.Load({Slot("cos", cosine)}));
  EXPECT_EQ(cosine, nullptr);
}

TEST(DynamicLibrary, AMissingSymbolFailsTheWholeTable) {
  DynamicLibrary library("libm.so.6");
  CosFn cosine = nullptr;
  CosFn absent = nullptr;
  // The symbol that exists comes first on purpose: a loader that stored each address as soon as it
  // was found would leave cosine set here.
  EXPECT_FALSE(library.Load({Slot("cos", cosine), Slot("quorin_no_such_function", absent)}));
  // No half-filled table: a caller never reaches a function of a library it refused.
  EXPECT_EQ(cosine, nullptr);
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(library.Error().rfind("libm.so.6: ", 0), 0u) << library.Error();
  EXPECT_NE(library.Error().find("quorin_no_such_function"), std::string::npos) << library.Error();
}

TEST(DynamicLibrary, FillsEveryTypedSlotOnceForAllThreads) {
  DynamicLibrary library("libm.so.6");
  CosFn cosine = nullptr;
  CosFn sine = nullptr;
  std::vector<std::thread> threads;
  // Starting at -1 tells a thread that never answered from a refused load, which stores 0. Each
  // thread writes its own int, so no lock is needed; a vector of bool packs its bits and would
  // race.
  std::vector<int> answers(8, -1);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { answers[i] = library.Load({Slot("cos", cosine), Slot("sin", sine)}) ? 1 : 0; });
  // The slots are shared by all eight threads, so they are read only after the joins.
  for (auto& t : threads) t.join();
  for (int a : answers) EXPECT_EQ(a, 1);
  EXPECT_TRUE(library.Error().empty());
  ASSERT_NE(cosine, nullptr);
  ASSERT_NE(sine, nullptr);
  // At 0 the cosine is 1 and the sine 0, so swapped slots would fail.
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_DOUBLE_EQ(sine(0.0), 0.0);
}

TEST(DynamicLibrary, TwoLoadersOfOneLibraryKeepTheirOwnTables) {
  DynamicLibrary a("libc.so.6"), b("libc.so.6");
  StrlenFn first = nullptr, second = nullptr;
  ASSERT_TRUE(a.Load({Slot("strlen", first)}));
  ASSERT_TRUE(b.Load({Slot("strlen", second)}));
  EXPECT_EQ(first("quorin"), 6u);
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace quorin
