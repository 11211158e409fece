// Memo codec.
#include "hhproto/memo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "hhproto/utils.h"
#include "support/alloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Unpacks the first len bytes of rec, which must hold at least that many, from a copy of exactly
// that size, so bytes beyond len are not there to be read. The Memo is gone on return, so the
// caller frees the text.
char *decode(const Bytes &rec, std::size_t len) {
  Bytes exact(rec.begin(), rec.begin() + static_cast<long>(len));
  Memo m{nullptr};
  unpack_Memo(&m, exact.data(), static_cast<int>(len));
  return m.text;
}

TEST(Memo, Encode) {
  char abc[] = "abc";
  Memo m{abc};
  Bytes buf(4);
  int len = 0;
  pack_Memo(&m, buf.data(), &len);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(buf, (Bytes{0x61, 0x62, 0x63, 0x00}));

  Memo none{nullptr};
  // Filled with 0xEE so that the zero checked below must have been written by the packing.
  Bytes one(1, 0xEE);
  pack_Memo(&none, one.data(), &len);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(one[0], 0);
  Memo back{nullptr};
  unpack_Memo(&back, one.data(), 1);
  ASSERT_NE(back.text, nullptr);
  EXPECT_STREQ(back.text, "");
  free_Memo(&back);
}

// A text ends at its first NUL, or at the record's end when it has none.
TEST(Memo, Decode) {
  struct Case {
    Bytes rec;
    const char *text;
  } cases[] = {
      {{'a', 'b', 'c', 0}, "abc"},
      {{'h', 'i', 0, 'x', 'y', 0}, "hi"},  // the rest is ignored
      {{'a', 'b', 'c'}, "abc"},            // no NUL
      {{0}, ""},
      {{}, ""},
  };
  for (const Case &c : cases) {
    char *t = decode(c.rec, c.rec.size());
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, c.text);
    std::free(t);
  }
  Memo m{nullptr};
  // A negative length counts as an empty record: the null pointer is not read and the text is "".
  unpack_Memo(&m, nullptr, -3);
  EXPECT_STREQ(m.text, "");
  free_Memo(&m);
}

TEST(Memo, TextThatCannotBeAllocatedIsNull) {
  unsigned char rec[] = {'a', 0};
  Memo m{nullptr};
  // Only the unpacking runs under the failing allocator; it is reset before the checks so that
  // later tests can allocate.
  pi_set_allocator(support::no_memory);
  unpack_Memo(&m, rec, 2);
  pi_set_allocator(nullptr);
  EXPECT_EQ(m.text, nullptr);
  free_Memo(&m);  // a NULL text is left alone
}

TEST(MemoAppInfo, RoundTripAndShortBlocks) {
  MemoAppInfo ai;
  // Names are compared below over their full 16 bytes, so those after each NUL must be known too.
  std::memset(&ai, 0, sizeof ai);
  ai.renamedcategories = 0x8001;
  std::memcpy(ai.CategoryName[0], "Unfiled", 8);
  std::memcpy(ai.CategoryName[2], "Personal", 9);
  std::memcpy(ai.CategoryName[3], "0123456789abcdef", 16);  // no NUL
  ai.CategoryID[2] = 2;
  ai.lastUniqueID = 3;

  // 278 is 2 for the renamed bits, 16 * 16 for names, 16 for IDs, 1 for the last ID and 3 that
  // pack as zero. Name 2 thus starts at 2 + 2 * 16 = 34, and ID 2 is at 258 + 2 = 260.
  Bytes buf(278, 0xEE);
  int len = 0;
  pack_MemoAppInfo(&ai, buf.data(), &len);
  EXPECT_EQ(len, 278);
  EXPECT_EQ(buf[0], 0x80);
  EXPECT_EQ(buf[1], 0x01);
  EXPECT_EQ(0, std::memcmp(&buf[34], "Personal\0", 9));
  EXPECT_EQ(buf[260], 2);
  EXPECT_EQ(buf[274], 3);
  EXPECT_EQ(buf[275], 0);
  EXPECT_EQ(buf[276], 0);
  EXPECT_EQ(buf[277], 0);

  // 275 bytes hold all four fields.
  Bytes exact(buf.begin(), buf.begin() + 275);
  MemoAppInfo back;
  // The 0x5A fill shows up in any field the unpacking leaves unset.
  std::memset(&back, 0x5A, sizeof back);
  unpack_MemoAppInfo(&back, exact.data(), 275);
  EXPECT_EQ(back.renamedcategories, 0x8001u);
  EXPECT_EQ(0, std::memcmp(back.CategoryName, ai.CategoryName, sizeof ai.CategoryName));
  EXPECT_EQ(0, std::memcmp(back.CategoryID, ai.CategoryID, 16));
  EXPECT_EQ(back.lastUniqueID, 3);

  // A shorter block keeps what it holds; the rest reads as 0.
  Bytes cut(buf.begin(), buf.begin() + 52);  // two bytes into name 3
  std::memset(&back, 0x5A, sizeof back);
  // Name 3 starts at 2 + 3 * 16 = 50, so 52 bytes hold just its "01".
  unpack_MemoAppInfo(&back, cut.data(), 52);
  EXPECT_STREQ(back.CategoryName[2], "Personal");
  EXPECT_EQ(0, std::memcmp(back.CategoryName[3], "01\0\0\0", 5));
  EXPECT_EQ(back.CategoryID[2], 0);
  EXPECT_EQ(back.lastUniqueID, 0);
}

}  // namespace
