// CTqRecord: one row for an automation client. It wraps a record handle and that record's table
// scheme and reads any field, by name or by position (from 0 in scheme order), as text, as a
// 32-bit or 16-bit integer or as a VARIANT (the conversion matrix is in record.cpp). Clients never
// create it: the datastream makes one for each row it raises (AttachRecord, the row stays the
// replication client's), the data buffer's record enumerator one for each buffered row
// (AttachRowCopy, the object's own copy).
//
// A borrowed row is valid only while the event that carries it runs: the datastream calls
// detach() when the event returns, and the object then answers 0x80040018 (COMMON:NOT_INITIALIZED)
// as a record never attached does, instead of reading a row the replication client has freed.
//
// Threads: in the free-threaded build every member but GetObjID and GetData takes the
// owner-thread word (a second thread is refused with 0x8004001D). Apart from it, the row lock
// keeps detach() from taking the row away while a getter reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "TqClientGate.h"
#include "TqSys.h"
#include "clientgate/gate_conventions.h"
#include "platform/automation/object_layer.h"
#include "platform/recursive_lock.h"

namespace tqcg {

class CTqRecord : public tqauto::ObjectRoot<CTqRecord, OwnerWordPolicy>,
                  public tqauto::DispatchImpl<ITqRecord>,
                  public tqauto::SupportErrorInfoImpl<ITqRecord> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqRecord, ISupportErrorInfo>;

  CTqRecord();
  ~CTqRecord();
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT get_Count(ULONG* pVal) override;
  HRESULT GetValAsString(BSTR fieldName, BSTR* pVal) override;
  HRESULT GetValAsStringByIndex(ULONG fieldIndex, BSTR* pVal) override;
  HRESULT GetValAsLong(BSTR fieldName, LONG* pVal) override;
  HRESULT GetValAsLongByIndex(ULONG fieldIndex, LONG* pVal) override;
  HRESULT GetValAsShort(BSTR fieldName, SHORT* pVal) override;
  HRESULT GetValAsShortByIndex(ULONG fieldIndex, SHORT* pVal) override;
  HRESULT GetValAsVariant(BSTR fieldName, VARIANT* pVal) override;
  HRESULT GetValAsVariantByIndex(ULONG fieldIndex, VARIANT* pVal) override;
  HRESULT GetObjID(ULONGLONG* pID) override;
  HRESULT GetData(ULONGLONG* pData) override;

  // Wraps a record that stays the caller's (no reference taken on it) and takes a reference on
  // its table scheme. Only on a fresh object; otherwise nothing happens.
  void AttachRecord(TqDBRecord* record);
  // Wraps an own copy of a row image laid out as the table's record structure: 17
  // (COMMON:ALREADY_INITIALIZED) on an object already attached, 1 without memory, or the in-memory
  // record's code; a failure leaves the object fresh.
  TqErr AttachRowCopy(const void* image, size_t size, TqDBTableScheme* table);
  // Ends the use of a borrowed row (the event that carried it returned); later reads answer
  // 0x80040018. An own copy is kept.
  void detach();
  // The wrapped record, null when none (gate code that reached the object by its id).
  TqDBRecord* record();

 private:
  // How a field is named by the caller.
  struct FieldRef {
    bool byName;
    BSTR name;    // by name: a null name is a missing argument
    ULONG index;  // by index
  };
  enum class Getter { kString, kLong, kVariant };

  HRESULT fail(const char* text, HRESULT hr);
  HRESULT failCode(const char* text, TqErr code);
  HRESULT wrongArguments();
  // The common frame of the getters: arguments, the attached row, the field's description;
  // then read, under the row lock.
  HRESULT getValue(const FieldRef& field, Getter kind, void* out);
  HRESULT getShort(const FieldRef& field, SHORT* out);
  TqErr toText(const FieldInfo& info, BSTR* out);
  TqErr toLong(const FieldInfo& info, LONG* out);
  TqErr toVariant(const FieldInfo& info, VARIANT* out);
  TqErr readTextField(const FieldInfo& info, std::unique_ptr<uint8_t[]>* buffer, size_t* size);
  TqErr readFixed(const FieldInfo& info, void* buffer, size_t size);
  // The refusals of the conversion matrix and of odd sizes: logged, 2.
  TqErr wrongType(const FieldInfo& info);
  TqErr wrongSize(const FieldInfo& info);

  platform::RecursiveLock rowLock_;  // guards record_ against detach() while a getter reads it
  TqDBRecord* record_ = nullptr;     // the wrapped record; null until attached and after detach()
  bool ownsRecord_ = false;          // record_ is the object's own in-memory record
  bool attached_ = false;            // set once; a detached object is not attached again
  TqDBTableScheme* scheme_ = nullptr;  // the record's table scheme, one reference
  std::unique_ptr<uint8_t[]> rowCopy_;  // the image an own record reads
  bool referenced_ = false;          // holds a reference on the application singleton
};

}  // namespace tqcg
