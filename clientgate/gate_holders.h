// Holders that free a system object on every way out of a gate member (a return, an early
// failure, an exception passing through): one template over the object's free function, and a
// name for each object the gate's members hold. A holder that holds null frees nothing.
//
//   MQConnectionHolder conn(handle);            // TqMQFreeConnection when not 0
//   if (failed) return hr;                       // freed here
//   return keep(conn.release());                 // or handed on
#pragma once

#include <cstdio>
#include <utility>

#include "TqDB.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "TqAutomation.h"

namespace tqcg {

template <class T, auto Free>
class Holder {
 public:
  Holder() = default;
  explicit Holder(T value) : value_(value) {}
  ~Holder() { reset(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  Holder(Holder&& o) noexcept : value_(std::exchange(o.value_, T{})) {}

  void reset(T value = T{}) {
    if (value_) Free(value_);
    value_ = value;
  }
  T release() { return std::exchange(value_, T{}); }
  T get() const { return value_; }
  T* put() {
    reset();
    return &value_;
  }

 private:
  T value_{};
};

namespace holder_detail {
inline void freeFile(FILE* f) { std::fclose(f); }
}  // namespace holder_detail

using MQConnectionHolder = Holder<TQMQ_CONN_HANDLE, &TqMQFreeConnection>;
using SchemeHolder = Holder<TqDBScheme*, &TqSchemeFreeScheme>;
using TblConnectionHolder = Holder<TqTblConnection*, &TqTBLFreeConnection>;
using ParseStateHolder = Holder<ParseState*, &TqMsgFreeParse>;
using PrintfTextHolder = Holder<char*, &TqSysFreePrintfMemory>;
using DbConnectionHolder = Holder<TqDBConnection*, &TqDBFreeConnection>;
using RecordsetHolder = Holder<TqDBRecordset*, &TqDBFreeRecordset>;
using OrderByHolder = Holder<TqDBClausePart*, &TqDBFreeOrderBy>;
using BstrHolder = Holder<BSTR, &SysFreeString>;
using FileHolder = Holder<FILE*, &holder_detail::freeFile>;

}  // namespace tqcg
