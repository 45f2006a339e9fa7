/*
 * Tests the three index kinds through one table T, whose indexes fall one into each kind. It
 * checks the kind chosen, ranges and lookups, the order of equal keys in the non-unique kind and
 * duplicate refusal. It also checks rollback of updates, inserts and deletes back to the old
 * addresses, refusal when no rollback entry can be allocated, and the block pool behind the
 * non-unique index. Records are built at the table's field offsets and told apart by a one-letter
 * tag.
 */
#include "tbl/isam/index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tbl/isam/block_allocator.h"
#include "tbl/isam/nonuniq_index.h"
#include "tbl/testing/tables.h"
#include "tbl/isam/uniq_index.h"

namespace {

using NS_TqISAM::CTable;
using NS_TqISAM::IIndex;

// Table T: id i8, k i4, g i4, tag c3. Index 0 unique on id (the i8 kind), index 1 unique on k
// (the composite unique kind), index 2 non-unique on g.
constexpr const char* kScheme =
    "[dbscheme:S]\ntable=T\n[table:S:T]\nfield=id,i8\nfield=k,i4\nfield=g,i4\nfield=tag,c3\n"
    "index=PK,unique,id\nindex=UK,unique,k\nindex=GX,g\n";

class IndexTest : public tbltest::TblFixture {
 protected:
  void SetUp() override {
    TblFixture::SetUp();
    t_ = open(kScheme);
    ASSERT_NE(t_, nullptr);
    ASSERT_EQ(t_->Indexes().size(), 3u);
  }
  // A record buffer of the table's layout.
  std::vector<char> rec(int64_t id, int32_t k, int32_t g, const char* tag = "") {
    // Zeroed, so unset fields compare equal; strncpy copies at most three chars, and the
    // one-letter tags used here stay terminated.
    std::vector<char> r(t_->StructSize(), 0);
    const auto& f = t_->Fields();
    std::memcpy(r.data() + f[0].offset, &id, 8);
    std::memcpy(r.data() + f[1].offset, &k, 4);
    std::memcpy(r.data() + f[2].offset, &g, 4);
    std::strncpy(r.data() + f[3].offset, tag, 3);
    return r;
  }
  // Reads the tag as a C string, relying on the zero byte after a short tag.
  std::string tagOf(const void* r) const { return static_cast<const char*>(r) + t_->Fields()[3].offset; }
  std::string tags(const std::vector<void*>& recs) const {
    std::string s;
    for (void* r : recs) s += tagOf(r);
    return s;
  }
  void* put(int64_t id, int32_t k, int32_t g, const char* tag) {
    void* slot = nullptr;
    auto r = rec(id, k, g, tag);
    EXPECT_EQ(insert(t_, r.data(), &slot), 0u) << tag;
    return slot;
  }
  IIndex* ix(size_t i) { return t_->Indexes()[i]; }
  CTable* t_ = nullptr;
};

TEST_F(IndexTest, KindsAndExtensions) {
  EXPECT_NE(dynamic_cast<NS_TqISAM::CUniqI64Index*>(ix(0)), nullptr);
  using Composite = NS_TqISAM::CUniqIndex<NS_TqISAM::CStupidIndexFieldInfo, NS_TqISAM::CRecDescr>;
  EXPECT_NE(dynamic_cast<Composite*>(ix(1)), nullptr);
  EXPECT_NE(dynamic_cast<NS_TqISAM::CIndex*>(ix(2)), nullptr);
  EXPECT_STREQ(ix(1)->GetName(), "UK");
  EXPECT_TRUE(ix(0)->IsUnique());
  EXPECT_FALSE(ix(2)->IsUnique());
  // The unique kinds need no bytes in a record slot, while the non-unique one needs 8 per slot.
  EXPECT_EQ(ix(0)->GetExtSize(0) + ix(1)->GetExtSize(0), 0u);
  EXPECT_EQ(ix(2)->GetExtSize(0), 8u);
}

// Ranges over the same keys 10, 20, 30 in all three kinds.
TEST_F(IndexTest, RangesInEveryKind) {
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(walk(ix(i), nullptr, nullptr).empty());
    EXPECT_TRUE(walk(ix(i), nullptr, nullptr, true).empty());
  }
  // Inserted out of key order; each record has the same value in id, k and g, so one expected
  // string fits all three indexes.
  put(20, 20, 20, "B");
  put(10, 10, 10, "A");
  put(30, 30, 30, "C");
  auto k5 = rec(5, 5, 5), k10 = rec(10, 10, 10), k20 = rec(20, 20, 20), k25 = rec(25, 25, 25),
       k40 = rec(40, 40, 40);
  struct Case {
    const char* what;
    const void* from;
    const void* to;
    const char* forward;
  } cases[] = {
      {"both null", nullptr, nullptr, "ABC"},
      {"from > to", k25.data(), k10.data(), ""},
      {"from above every key", k40.data(), nullptr, ""},
      {"to below every key", nullptr, k5.data(), ""},
      {"from = to on a key", k20.data(), k20.data(), "B"},
      {"from = to between keys", k25.data(), k25.data(), ""},
      {"inclusive ends", k10.data(), k20.data(), "AB"},
      {"open high end", k25.data(), nullptr, "C"},
  };
  for (size_t i = 0; i < 3; ++i) {
    for (const Case& c : cases) {
      std::string fwd = c.forward;
      // The reverse walk must give the same records in the opposite order.
      std::string rev(fwd.rbegin(), fwd.rend());
      EXPECT_EQ(tags(walk(ix(i), c.from, c.to)), fwd) << c.what << ", index " << i;
      EXPECT_EQ(tags(walk(ix(i), c.from, c.to, true)), rev) << c.what << ", index " << i;
    }
    uint64_t n = 0;
    EXPECT_EQ(ix(i)->GetRecsCount(&n), 0u);
    EXPECT_EQ(n, 3u);
    void* found = nullptr;
    // 25 lies between keys, so the exact lookup reports EOF.
    EXPECT_EQ(ix(i)->GetRecPtr(k25.data(), &found), TQERR_DB_EOF);
    auto buf = rec(20, 20, 20);
    // GetRec takes a buffer holding only the key and fills in the whole stored record, here B's
    // tag.
    EXPECT_EQ(ix(i)->GetRec(buf.data()), 0u);
    EXPECT_EQ(tagOf(buf.data()), "B");
  }
}

TEST_F(IndexTest, EqualKeysInTheNonUniqueIndex) {
  void* a = put(1, 1, 7, "A");
  void* b = put(2, 2, 7, "B");
  put(3, 3, 7, "C");
  void* d = put(4, 4, 9, "D");
  auto k7 = rec(0, 0, 7), k9 = rec(0, 0, 9);
  // Equal keys run newest first in the forward walk: C, then B, then A.
  EXPECT_EQ(tags(walk(ix(2), k7.data(), k7.data())), "CBA");
  EXPECT_EQ(tags(walk(ix(2), k7.data(), k7.data(), true)), "ABC");
  void* found = nullptr;
  // The exact lookup gives the first record of the run in forward order.
  ASSERT_EQ(ix(2)->GetRecPtr(k7.data(), &found), 0u);
  EXPECT_EQ(tagOf(found), "C");

  // Delete B, roll back: B comes back at the end of its run.
  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  ASSERT_EQ(remove(t_, b), 0u);
  EXPECT_EQ(tags(walk(ix(2), k7.data(), k7.data())), "CA");
  ASSERT_EQ(TqTBLRollback(conn_), 0u);
  // Re-inserted by the undo, B lands after A rather than in its old place, yet keeps its slot
  // address.
  EXPECT_EQ(tags(walk(ix(2), k7.data(), k7.data())), "CAB");
  auto keyB = rec(2, 0, 0);
  ASSERT_EQ(ix(0)->GetRecPtr(keyB.data(), &found), 0u);
  EXPECT_EQ(found, b);  // back at its old address

  // A moved to D's key goes before D.
  auto moved = rec(1, 1, 9, "A");
  // Moved to key 9, A goes in front of D, as a new insert would.
  ASSERT_EQ(update(t_, a, moved.data(), 0), 0u);
  EXPECT_EQ(tags(walk(ix(2), k9.data(), k9.data())), "AD");
  EXPECT_EQ(tags(walk(ix(2), k7.data(), k7.data())), "CB");
  (void)d;
}

TEST_F(IndexTest, UniqueKeysRefuseDuplicates) {
  void* a = put(1, 10, 0, "A");
  put(2, 20, 0, "B");
  auto dupId = rec(1, 30, 0), dupK = rec(3, 20, 0);
  // Both unique kinds refuse a key already held, and a null record is a wrong argument; nothing is
  // added.
  EXPECT_EQ(ix(0)->CheckInsert(dupId.data()), TQERR_DB_NON_UNIQUE_INDEX_VALUE);
  EXPECT_EQ(ix(1)->CheckInsert(dupK.data()), TQERR_DB_NON_UNIQUE_INDEX_VALUE);
  EXPECT_EQ(ix(1)->CheckInsert(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  uint64_t n = 0;
  ix(1)->GetRecsCount(&n);
  EXPECT_EQ(n, 2u);

  // An update to a key another record holds is refused and changes nothing.
  auto taken = rec(1, 20, 0, "A");
  bool changed = false;
  // ext is null because the unique kinds use no slot bytes.
  EXPECT_EQ(ix(1)->PrepareUpdate(nullptr, &changed, db()->ChangeLog(), a, taken.data()),
            TQERR_DB_NON_UNIQUE_INDEX_VALUE);
  auto k10 = rec(0, 10, 0);
  void* found = nullptr;
  EXPECT_EQ(ix(1)->GetRecPtr(k10.data(), &found), 0u);
  EXPECT_EQ(found, a);
  // The same key: nothing to change.
  auto same = rec(1, 10, 5, "A");
  EXPECT_EQ(ix(1)->PrepareUpdate(nullptr, &changed, db()->ChangeLog(), a, same.data()), 0u);
  EXPECT_FALSE(changed);
}

TEST_F(IndexTest, RolledBackUpdateIsFoundUnderTheOldKeyOnly) {
  void* a = put(1, 10, 0, "A");
  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  auto moved = rec(5, 50, 3, "A");
  // id, k and g all change, so every index moves the record to a new key.
  ASSERT_EQ(update(t_, a, moved.data(), 99), 0u);  // every index changes
  auto old0 = rec(1, 10, 0), new0 = rec(5, 50, 3);
  void* found = nullptr;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ix(i)->GetRecPtr(new0.data(), &found), 0u) << i;
  ASSERT_EQ(TqTBLRollback(conn_), 0u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ix(i)->GetRecPtr(new0.data(), &found), TQERR_DB_EOF) << i;
    ASSERT_EQ(ix(i)->GetRecPtr(old0.data(), &found), 0u) << i;
    EXPECT_EQ(found, a);
  }
  // The first eight bytes of the slot match the old record again.
  EXPECT_EQ(std::memcmp(a, old0.data(), 8), 0);
}

TEST_F(IndexTest, InsertsAndDeletesRollBackToTheOldRecordsAndAddresses) {
  void* a = put(1, 10, 1, "A");
  void* b = put(2, 20, 2, "B");
  ASSERT_EQ(TqTBLBeginTransaction(conn_), 0u);
  ASSERT_EQ(remove(t_, a), 0u);
  put(3, 30, 3, "C");  // takes A's freed slot
  ASSERT_EQ(remove(t_, b), 0u);
  // After the rollback C is gone, A is back in its old slot, and A and B come out in key order
  // from every index.
  ASSERT_EQ(TqTBLRollback(conn_), 0u);
  for (size_t i = 0; i < 3; ++i) {
    auto all = walk(ix(i), nullptr, nullptr);
    ASSERT_EQ(all.size(), 2u) << i;
    EXPECT_EQ(all[0], a);
    EXPECT_EQ(all[1], b);
    EXPECT_EQ(tags(all), "AB");
  }
}

// An allocator that refuses everything: no rollback entry can be had.
struct NoMemory final : NS_TqISAM::IMemoryManager {
  void* Alloc(size_t) override { return nullptr; }
  void Free(void*) override {}
};

TEST_F(IndexTest, ChangesWithoutRoomForTheirRollbackEntryChangeNothing) {
  void* a = put(1, 10, 1, "A");
  NoMemory none;
  NS_TqISAM::TransactionLog& log = db()->Log();
  // The log now takes every entry from an allocator that returns null.
  log.SetAllocator(&none);
  NS_TqISAM::CTranOper* head = log.Head();
  auto r = rec(2, 20, 2, "B");
  void* slot = nullptr;
  // Take, Free and Replace each fail without touching the slot, so A's tag is unchanged.
  EXPECT_EQ(t_->Storage().Take(r.data(), &log, &slot), TQERR_COMMON_NO_MEMORY);
  EXPECT_EQ(t_->Storage().Free(a, &log), TQERR_COMMON_NO_MEMORY);
  EXPECT_EQ(t_->Storage().Replace(a, r.data(), &log), TQERR_COMMON_NO_MEMORY);
  EXPECT_EQ(tagOf(a), "A");
  for (size_t i = 0; i < 3; ++i) {
    // CheckInsert needs no log entry and passes, but the Insert it prepares must then fail, and so
    // must the Delete, leaving one record in each index.
    ASSERT_EQ(ix(i)->CheckInsert(r.data()), 0u);
    EXPECT_EQ(ix(i)->Insert(r.data(), ext(t_, a, i), &log), TQERR_COMMON_NO_MEMORY) << i;
    EXPECT_EQ(ix(i)->Delete(a, ext(t_, a, i), &log), TQERR_COMMON_NO_MEMORY) << i;
    uint64_t n = 0;
    ix(i)->GetRecsCount(&n);
    EXPECT_EQ(n, 1u) << i;
  }
  // No entry was pushed; the allocator is then set back to null for the rest of the test.
  EXPECT_EQ(log.Head(), head);
  log.SetAllocator(nullptr);
}

TEST(BlockAllocator, BlocksComeAndGoWithTheirNodes) {
  NS_TqISAM::BlockPool pool;
  std::vector<void*> nodes;
  // 1024 nodes of 48 bytes fit in the first block, the 1025th opens a second, and freeing that
  // node gives the block back.
  for (int i = 0; i < 1024; ++i) nodes.push_back(pool.Allocate(48));
  EXPECT_EQ(pool.BlockCount(), 1u);
  nodes.push_back(pool.Allocate(48));
  EXPECT_EQ(pool.BlockCount(), 2u);
  pool.Deallocate(nodes.back());
  nodes.pop_back();
  EXPECT_EQ(pool.BlockCount(), 1u);
  // A freed slot of a full block is reused before any new block is taken.
  pool.Deallocate(nodes[500]);
  void* again = pool.Allocate(48);
  EXPECT_EQ(again, nodes[500]);
  EXPECT_EQ(pool.BlockCount(), 1u);
  for (void* n : nodes) pool.Deallocate(n);
  EXPECT_EQ(pool.BlockCount(), 0u);
}

TEST_F(IndexTest, ManyEqualKeysSpillIntoNewBlocksAndBack) {
  std::vector<void*> slots;
  // 3000 equal g keys fill at least three blocks of the non-unique index's pool, and deleting the
  // records gives blocks back.
  for (int i = 0; i < 3000; ++i) slots.push_back(put(i, i, 42, "X"));
  auto* nonUnique = static_cast<NS_TqISAM::CIndex*>(ix(2));
  size_t grown = nonUnique->Pool().BlockCount();
  EXPECT_GE(grown, 3u);
  for (void* s : slots) ASSERT_EQ(remove(t_, s), 0u);
  EXPECT_LT(nonUnique->Pool().BlockCount(), grown);
  // Clear empties the index, which still takes a new record afterwards.
  ix(2)->Clear(0);
  uint64_t n = 1;
  ix(2)->GetRecsCount(&n);
  EXPECT_EQ(n, 0u);
  put(1, 1, 1, "A");
  EXPECT_EQ(walk(ix(2), nullptr, nullptr).size(), 1u);
}

}  // namespace
