// CTqTableSet: the tables a client replicates. It holds one scheme (loaded from an INI file, or
// handed over by a datastream that made the table set for itself), answers the field lists and
// types of the scheme's tables, reads and writes the scheme's life number, and keeps one revision
// per table name. It neither replicates nor stores rows.
//
// The revision map: table name (the caller's text, compared byte by byte, so case-sensitive) to
// a signed 64-bit revision. Only the put of `rev` adds or changes entries; no member removes one,
// InitFromIni2 included.
//
// Other gate objects reach the scheme through GetObjID (gate_identity.h) and scheme(): the
// datastream when it opens and when it stores the revisions of a snapshot server, without a
// reference of their own; the handle stays valid while the table set lives and until its next
// InitFromIni2.
//
// Threads: in the free-threaded build every member but GetObjID and the three that answer
// 0x80040005 takes the owner-thread word: a second thread is refused with 0x8004001D while the
// first is inside. The apartment build has no guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "TqClientGate.h"
#include "TqSys.h"
#include "clientgate/gate_conventions.h"
#include "platform/automation/object_layer.h"

namespace tqcg {

const tqauto::TypeDesc* tableSetClassType();

class CTqTableSet : public tqauto::ObjectRoot<CTqTableSet, OwnerWordPolicy>,
                    public tqauto::DispatchImpl<ITqTableSet>,
                    public tqauto::SupportErrorInfoImpl<ITqTableSet>,
                    public tqauto::ProvideClassInfo2Impl<&tableSetClassType> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqTableSet, ISupportErrorInfo, IProvideClassInfo2>;

  CTqTableSet();
  ~CTqTableSet();
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT InitFromIni(BSTR structFile, BSTR signFile) override;
  HRESULT InitFromDB(BSTR connectString, BSTR signFile) override;
  HRESULT AddTable(BSTR tableName, BSTR fieldlList, ULONGLONG rev) override;
  HRESULT get_FieldList(BSTR tableName, BSTR* pVal) override;
  HRESULT get_rev(BSTR tableName, LONGLONG* pVal) override;
  HRESULT put_rev(BSTR tableName, LONGLONG newVal) override;
  HRESULT DeleteTable(BSTR tableName) override;
  HRESULT get_Count(LONG* pCount) override;
  HRESULT _NewEnumBug(IUnknown** ppIEnum) override;
  HRESULT get_FieldTypes(BSTR tableName, BSTR* pVal) override;
  HRESULT InitFromIni2(BSTR iniFileName, BSTR schemeName) override;
  HRESULT get_LifeNum(LONG* pVal) override;
  HRESULT put_LifeNum(LONG newVal) override;
  HRESULT SetLifeNumToIni(BSTR iniFileName) override;
  HRESULT GetObjID(ULONGLONG* pID) override;
  HRESULT _NewEnum(IUnknown** ppIEnum) override;

  // For gate objects that reached this one by its id (no guard, no reference added): the scheme
  // handle, null without one.
  TqDBScheme* scheme() const { return scheme_.load(std::memory_order_acquire); }
  // From a datastream that made this table set for itself: the table set takes a new reference
  // to the scheme (replacing any it held). The system code of the reference call.
  TqErr adoptScheme(TqDBScheme* scheme);

 private:
  HRESULT fail(const char* text, HRESULT hr);
  HRESULT failCode(const char* text, TqErr code);
  HRESULT wrongArguments();
  HRESULT fieldText(BSTR tableName, BSTR* pVal, bool withTypes);
  void replaceScheme(TqDBScheme* scheme);

  // The scheme: written by the owner of the guard (or, for a table set a datastream made, by that
  // stream before it hands the object out), read by other gate objects through scheme().
  std::atomic<TqDBScheme*> scheme_{nullptr};
  std::mutex revisionsLock_;  // the map is read by the datastream outside the guard
  std::map<std::string, int64_t> revisions_;  // guarded by revisionsLock_
  bool referenced_ = false;  // holds a reference on the application singleton
};

}  // namespace tqcg
