// Fixture of the table-library tests: the scheme fixture of the core library (scratch
// directory, captured process log, schemes from INI text) plus an in-memory connection and
// helpers that drive a table's storage and indexes the way the table operations do.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/schemes.h"
#include "tbl/isam/database.h"
#include "tbl/include/TqTbl.h"
#include "tbl/isam/table.h"

namespace tbltest {

using NS_TqISAM::CDataBase;
using NS_TqISAM::CTable;

class TblFixture : public schemetest::SchemeFixture {
 protected:
  void TearDown() override {
    for (TqTblTable* t : tables_) TqTBLCloseTable(t);
    if (conn_) TqTBLFreeConnection(conn_);
    SchemeFixture::TearDown();
  }

  // Connects ":TQISAM:;" with scheme S loaded from ini and opens table 0.
  CTable* open(const std::string& ini) {
    TqDBScheme* s = mustLoad(ini);
    EXPECT_EQ(TqTBLOpenConnection(s, ":TQISAM:;", &conn_), 0u);
    return table(0);
  }
  CTable* table(size_t number) {
    TqTblTable* t = nullptr;
    EXPECT_EQ(TqTBLOpenTableByIndex(conn_, number, &t), 0u);
    if (!t) return nullptr;
    tables_.push_back(t);
    return static_cast<CTable*>(t);
  }
  CDataBase* db() { return static_cast<CDataBase*>(conn_); }

  // Stores a record and enters it in every index, as an insert does (log when it is on).
  TqErr insert(CTable* t, const void* rec, void** slotOut = nullptr) {
    for (NS_TqISAM::IIndex* ix : t->Indexes()) {
      TqErr rc = ix->CheckInsert(rec);
      if (rc) return rc;
    }
    void* slot = nullptr;
    TqErr rc = t->Storage().Take(rec, db()->ChangeLog(), &slot);
    if (rc) return rc;
    for (size_t i = 0; i < t->Indexes().size(); ++i) {
      rc = t->Indexes()[i]->Insert(slot, ext(t, slot, i), db()->ChangeLog());
      if (rc) return rc;
    }
    if (slotOut) *slotOut = slot;
    return 0;
  }
  // Takes a stored record out of every index and frees its slot, as a delete does.
  TqErr remove(CTable* t, void* slot) {
    for (size_t i = 0; i < t->Indexes().size(); ++i) {
      TqErr rc = t->Indexes()[i]->Delete(slot, ext(t, slot, i), db()->ChangeLog());
      if (rc) return rc;
    }
    return t->Storage().Free(slot, db()->ChangeLog());
  }
  // Replaces a stored record's content, as an update through index `via` does.
  TqErr update(CTable* t, void* slot, const void* rec, size_t via) {
    std::vector<size_t> changed;
    for (size_t i = 0; i < t->Indexes().size(); ++i) {
      if (i == via) continue;
      bool ch = false;
      TqErr rc = t->Indexes()[i]->PrepareUpdate(ext(t, slot, i), &ch, db()->ChangeLog(), slot, rec);
      if (rc) return rc;
      if (ch) changed.push_back(i);
    }
    TqErr rc = t->Storage().Replace(slot, rec, db()->ChangeLog());
    if (rc) return rc;
    for (size_t i : changed) {
      rc = t->Indexes()[i]->Update(slot, ext(t, slot, i), db()->ChangeLog());
      if (rc) return rc;
    }
    return 0;
  }
  static void* ext(CTable* t, void* slot, size_t index) {
    return static_cast<char*>(slot) + t->Storage().ExtOffset(index);
  }

  // The records of a range of index `ix`, forward or reverse, walked the way an enumeration
  // walks (position in caller storage, range bound).
  static std::vector<void*> walk(NS_TqISAM::IIndex* ix, const void* from, const void* to,
                                 bool reverse = false) {
    std::vector<void*> out;
    NS_TqISAM::PosStorage pos;
    NS_TqISAM::CRecDescr bound{0, reverse ? from : to};
    void* rec = nullptr;
    TqErr rc = reverse ? ix->GetLast(&rec, &pos, from, to, &bound)
                       : ix->GetFirst(&rec, &pos, from, to, &bound);
    if (rc) {
      EXPECT_EQ(rc, TQERR_DB_EOF);
      return out;
    }
    while (rc == 0) {
      out.push_back(rec);
      rc = reverse ? ix->GetPrev(&rec, &bound, NS_TqISAM::AsPosRevC(&pos))
                   : ix->GetNext(&rec, &bound, NS_TqISAM::AsPosC(&pos));
    }
    EXPECT_EQ(rc, TQERR_DB_EOF);
    if (reverse)
      NS_TqISAM::AsPosRevC(&pos)->~IPosRevC();
    else
      NS_TqISAM::AsPosC(&pos)->~IPosC();
    return out;
  }

  TqTblConnection* conn_ = nullptr;
  std::vector<TqTblTable*> tables_;
};

}  // namespace tbltest
