// A data source over another that hands the server its rows in one of two ways, for the tests
// of what the server does with the records a data source gives it:
//   kWatched     the inner source's own records; each is compared after the server's callback
//                with what its image and null flags held before (changes are counted), and
//                remembered in `handed`;
//   kUnbuffered  each row in a record of its own without native buffers (by-index reads only,
//                writes refused).
// Everything else is the inner source's (ForwardingSource).
#pragma once

#include <set>
#include <string>

#include "TqReplServer.h"
#include "TqSys.h"
#include "common/record_adapter.h"
#include "common/repl_ds.h"

namespace replservertest {

// Every slot handed on to the inner source, whose reference it takes over; a test's source
// derives from it and overrides what it changes.
class ForwardingSource : public tq::RefCounted<ITqReplDS>, public ITqReplDSVersion {
 public:
  explicit ForwardingSource(ITqReplDS* inner) : inner_(inner) {}
  TqErr AttachServer(TqDBScheme* s, uintptr_t* c) override { return inner_->AttachServer(s, c); }
  TqErr DetachServer(uintptr_t c) override { return inner_->DetachServer(c); }
  TqErr GetServiceDriver(tq::CServiceDriver** h) override { return inner_->GetServiceDriver(h); }
  TqErr GetScheme(TqDBScheme** s) override { return inner_->GetScheme(s); }
  bool IsSameSource(const void* key) override { return inner_->IsSameSource(key); }
  TqErr EnumRecords(uintptr_t cookie, TqACL* acl, const char* node, TqDBTableScheme* table,
                    int64_t low, int64_t high, uint32_t flags, TqReplDSEnumProc proc,
                    void* context) override {
    return inner_->EnumRecords(cookie, acl, node, table, low, high, flags, proc, context);
  }
  TqErr GetMinRevision(uintptr_t c, TqDBTableScheme* t, int64_t* o) override {
    return inner_->GetMinRevision(c, t, o);
  }
  TqErr GetFirstLiveRevision(uintptr_t c, TqDBTableScheme* t, int64_t* o) override {
    return inner_->GetFirstLiveRevision(c, t, o);
  }
  TqErr IsOnlineServerTable(uintptr_t c, TqDBTableScheme* t, uint8_t* o) override {
    return inner_->IsOnlineServerTable(c, t, o);
  }
  TqErr GetFirstOnlineRevision(uintptr_t c, TqDBTableScheme* t, int64_t* o) override {
    return inner_->GetFirstOnlineRevision(c, t, o);
  }
  TqErr GetNextRevision(uintptr_t c, TqDBTableScheme* t, int64_t* o) override {
    return inner_->GetNextRevision(c, t, o);
  }
  TqErr SetNextRevision(uintptr_t c, TqDBTableScheme* t, int64_t r) override {
    return inner_->SetNextRevision(c, t, r);
  }

 protected:
  ~ForwardingSource() override { inner_->Release(); }
  ITqReplDS* inner_;
};

class HandingSource final : public ForwardingSource {
 public:
  enum Mode { kWatched, kUnbuffered };
  HandingSource(ITqReplDS* inner, Mode mode) : ForwardingSource(inner), mode_(mode) {}

  std::set<TqDBRecord*> handed;  // kWatched: the records handed
  int changed = 0;               // kWatched: records the server's callback changed

  TqErr EnumRecords(uintptr_t cookie, TqACL* acl, const char* node, TqDBTableScheme* table,
                    int64_t low, int64_t high, uint32_t flags, TqReplDSEnumProc proc,
                    void* context) override {
    struct Step {
      HandingSource* self;
      TqDBTableScheme* table;
      TqReplDSEnumProc proc;
      void* context;
    } step{this, table, proc, context};
    return inner_->EnumRecords(
        cookie, acl, node, table, low, high, flags,
        [](TqDBRecord* r, void* c) {
          auto* s = static_cast<Step*>(c);
          return s->self->hand(r, s->table, s->proc, s->context);
        },
        &step);
  }

 private:
  // A row read through its by-index slots only: GetBuffers answers TQERR_DB_NO_NATIVE_BUFFER.
  class Unbuffered final : public tq::RecordAdapter<TqDBRecord> {
   public:
    Unbuffered(TqDBRecord* inner, TqDBTableScheme* table) : inner_(inner), table_(table) {}
    TqErr GetFieldsCount(size_t* count) override { return inner_->GetFieldsCount(count); }
    TqErr GetFieldByIndex(uint32_t i, void* buffer, size_t* size, int* isNull) override {
      return inner_->GetFieldByIndex(i, buffer, size, isNull);
    }
    TqErr SetFieldByIndex(uint32_t, const void*, size_t) override { return TQERR_DB_READONLY_RECORD; }
    TqErr SetFieldNullByIndex(uint32_t) override { return TQERR_DB_READONLY_RECORD; }
    TqErr Clear() override { return TQERR_DB_READONLY_RECORD; }
    TqErr IsFieldNullByIndex(uint32_t i, int* isNull) override {
      return inner_->IsFieldNullByIndex(i, isNull);
    }

   private:
    ~Unbuffered() override = default;
    TqDBTableScheme* RecordScheme() override { return table_; }
    TqDBRecord* inner_;
    TqDBTableScheme* table_;
  };

  // What a record's image and null flags hold now.
  static std::string state(TqDBRecord* r, TqDBTableScheme* table) {
    void* image = nullptr;
    uint8_t* nulls = nullptr;
    size_t size = 0, fields = 0;
    if (TqRecordGetBuffers(r, &image, &nulls) != 0 || TqRecordGetStructSize(table, &size) != 0 ||
        TqRecordGetFieldsCount(r, &fields) != 0)
      return "?";
    std::string out(static_cast<const char*>(image), size);
    out.append(reinterpret_cast<const char*>(nulls), fields);
    return out;
  }

  TqErr hand(TqDBRecord* r, TqDBTableScheme* table, TqReplDSEnumProc proc, void* context) {
    if (mode_ == kUnbuffered) {
      auto* plain = new Unbuffered(r, table);
      TqErr e = proc(plain, context);
      plain->Release();
      return e;
    }
    handed.insert(r);
    std::string before = state(r, table);
    TqErr e = proc(r, context);
    if (state(r, table) != before) ++changed;
    return e;
  }

  ~HandingSource() override = default;
  Mode mode_;
};

}  // namespace replservertest
