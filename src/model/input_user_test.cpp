/*
 * Checks that records and sets of them compare by canonical text: equality and hash on single
 * records first, then insertion, comparison and copying of whole sets.
 */
#include "model/input_user.h"

#include <gtest/gtest.h>

namespace micwatch {
namespace {

// The same word in two encodings: one code point for the accented letter here, a plain e plus a
// combining accent below.
const std::string kComposed = "Caf\xC3\xA9";
const std::string kDecomposed = "Cafe\xCC\x81";

TEST(InputUser, EqualityComparesEveryFieldCanonically) {
  const InputUser base{42, "com.example." + kComposed, kComposed};
  EXPECT_EQ(base, (InputUser{42, "com.example." + kDecomposed, kDecomposed}));
  EXPECT_EQ(InputUserHash{}(base), InputUserHash{}({42, "com.example." + kDecomposed, kDecomposed}));
  EXPECT_NE(base, (InputUser{43, base.bundleId, base.name}));
  EXPECT_NE(base, (InputUser{42, "", base.name}));
  EXPECT_NE(base, (InputUser{42, base.bundleId, "Cafe"}));
}

TEST(InputUserSet, AddingAnEquivalentRecordKeepsTheEarlierOne) {
  InputUserSet users;
  users.insert({7, "", kComposed});
  users.insert({7, "", kDecomposed});
  users.insert({7, "org.example", kComposed});  // same pid, other bundle id: a member of its own
  ASSERT_EQ(users.size(), 2U);
  // Looked up by the decomposed spelling, yet the name found is the composed one, inserted first.
  const auto kept = users.find({7, "", kDecomposed});
  ASSERT_NE(kept, users.end());
  EXPECT_EQ(kept->name, kComposed);
}

TEST(InputUserSet, EqualityIgnoresVisitingOrderAndEncoding) {
  InputUserSet a;
  InputUserSet b;
  for (int pid = 0; pid < 50; ++pid) a.insert({pid, "", kComposed});
  for (int pid = 49; pid >= 0; --pid) b.insert({pid, "", kDecomposed});
  b.rehash(512);  // another bucket layout, another visiting order
  EXPECT_EQ(a, b);
  // Erasing by the composed spelling removes the decomposed member, leaving 49 against 50.
  b.erase({3, "", kComposed});
  EXPECT_NE(a, b);
  // Back to 50 members each, so only the differing name can make the sets unequal.
  b.insert({3, "", "other"});
  EXPECT_NE(a, b);
  EXPECT_NE(a, InputUserSet{});
}

TEST(InputUserSet, CopyIsIndependent) {
  InputUserSet original{{1, "a", "b"}};
  InputUserSet copy = original;
  original.clear();
  EXPECT_EQ(copy.size(), 1U);
}

}  // namespace
}  // namespace micwatch
