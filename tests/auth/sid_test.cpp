// SID text and binary forms.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/sid/sid.h"

namespace quorin {
namespace {

// The authority is given most significant byte first. The revision keeps the default of Sid.
Sid make(std::array<uint8_t, 6> authority, std::vector<uint32_t> subs) {
  Sid s;
  s.authority = authority;
  s.subAuthorities = std::move(subs);
  return s;
}

TEST(SidText, WrittenForms) {
  struct Case {
    Sid sid;
    const char* text;
  };
  // The authority is decimal while its two top bytes are zero, so four 0xff bytes give 4294967295.
  // Otherwise it is 0x and twelve hex digits. The last row shows that a SID without
  // sub-authorities can be written, though the reader below refuses such text.
  const Case cases[] = {
      {AuthenticatedUsersSid(), "S-1-5-11"},
      {UnixUserSid(1000), "S-1-22-1-1000"},
      {UnixGroupSid(4294967295u), "S-1-22-2-4294967295"},
      {make({0, 0, 0xff, 0xff, 0xff, 0xff}, {1}), "S-1-4294967295-1"},
      {make({0, 1, 0, 0, 0, 5}, {7}), "S-1-0x000100000005-7"},
      {make({0xab, 0, 0, 0, 0, 0x0c}, {}), "S-1-0xab000000000c"},
  };
  for (const auto& c : cases) EXPECT_EQ(SidToText(c.sid), c.text);
}

TEST(SidText, ReadForms) {
  struct Case {
    const char* text;
    std::optional<Sid> sid;
  };
  // Reading needs at least one sub-authority. Decimal numbers must fit 32 bits, so 4294967295
  // passes and 4294967296 fails. A hex authority takes either letter case, but ten digits instead
  // of twelve are refused.
  const Case cases[] = {
      {"S-1-5-11", AuthenticatedUsersSid()},
      {"S-1-22-1-1000", UnixUserSid(1000)},
      {"S-1-0x000100000005-7", make({0, 1, 0, 0, 0, 5}, {7})},
      {"S-1-0xAB000000000C-1", make({0xab, 0, 0, 0, 0, 0x0c}, {1})},
      {"S-1-4294967295-1", make({0, 0, 0xff, 0xff, 0xff, 0xff}, {1})},
      // The letter and revision are not read.
      {"s-9-5-11", AuthenticatedUsersSid()},
      // Nine sub-authorities: the first eight count, the rest is ignored.
      {"S-1-5-1-2-3-4-5-6-7-8-9", make({0, 0, 0, 0, 0, 5}, {1, 2, 3, 4, 5, 6, 7, 8})},
      {"S-1-5-1-2-3-4-5-6-7-8-junk", make({0, 0, 0, 0, 0, 5}, {1, 2, 3, 4, 5, 6, 7, 8})},
      {"S-1-5", std::nullopt},
      {"S-1-5-", std::nullopt},
      {"S-1", std::nullopt},
      {"", std::nullopt},
      {"S-1-5-x", std::nullopt},
      {"S-1-5-11-", std::nullopt},
      {"S-1-5-4294967296", std::nullopt},
      {"S-1-4294967296-1", std::nullopt},
      {"S-1-0x0001000000-1", std::nullopt},
      {"S-1-0x00010000000g-1", std::nullopt},
      {"S-1--11", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SidFromText(c.text), c.sid) << c.text;
}

TEST(SidText, CapacityOneShortReportsTheNeed) {
  const Sid sid = make({0, 0, 0, 0, 0, 5}, {21, 1, 2, 3, 1104});
  // 88 for five sub-authorities. It is a bound that depends on their count alone: the text written
  // below has only 19 characters.
  const size_t needed = 28 + 12 * 5;
  EXPECT_EQ(SidTextCapacity(5), needed);
  char buffer[200];
  // Capacity works in both directions: the caller passes the room it has, and a call that finds
  // too little replaces it with the room needed.
  size_t capacity = needed - 1;
  // Cleared so that ENOBUFS can only come from the call below.
  errno = 0;
  EXPECT_FALSE(SidToText(sid, buffer, capacity));
  EXPECT_EQ(capacity, needed);
  EXPECT_EQ(errno, ENOBUFS);
  capacity = needed;
  ASSERT_TRUE(SidToText(sid, buffer, capacity));
  EXPECT_STREQ(buffer, "S-1-5-21-1-2-3-1104");

  Sid invalid = sid;
  invalid.revision = 2;
  // The whole buffer is offered, well over the 88 needed, so the revision alone causes the
  // refusal.
  capacity = sizeof buffer;
  EXPECT_FALSE(SidToText(invalid, buffer, capacity));
  invalid = make({0, 0, 0, 0, 0, 5}, std::vector<uint32_t>(16, 1));
  EXPECT_FALSE(SidToText(invalid, buffer, capacity));
}

TEST(SidBytes, RoundTripAndShortInput) {
  const Sid sid = make({0, 0, 0, 0, 0, 5}, {21, 0x01020304, 1104});
  const std::vector<uint8_t> bytes = SidToBytes(sid);
  // Revision, count of sub-authorities, six authority bytes with the highest first, then each
  // sub-authority with its lowest byte first: 0x01020304 becomes 4, 3, 2, 1, and 1104, which is
  // 0x450, becomes 0x50, 4, 0, 0.
  const std::vector<uint8_t> expected = {1, 3, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 4, 3, 2, 1, 0x50, 4, 0, 0};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(SidFromBytes(bytes.data(), bytes.size()), sid);
  // The count of 3 calls for 8 + 3 * 4 = 20 bytes, and 19 are offered. The next call offers 7,
  // less than the fixed part of 8.
  EXPECT_FALSE(SidFromBytes(bytes.data(), bytes.size() - 1));
  EXPECT_FALSE(SidFromBytes(bytes.data(), 7));
  std::vector<uint8_t> wrongRevision = bytes;
  wrongRevision[0] = 2;
  EXPECT_FALSE(SidFromBytes(wrongRevision.data(), wrongRevision.size()));
}

}  // namespace
}  // namespace quorin
