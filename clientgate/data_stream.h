// CTqDataStream: an automation client's subscription to one replicated datastream. The client
// sets StreamName, type, an optional DBConnString and an optional TableSet and opens the stream
// on a connection object; while it calls the connection's ProcessMessage, the replication
// client calls replCallback, and the stream raises its states and rows as events: to the
// dispatch sinks of ITqDataStreamEvents first, then to the vtable sinks of ITqDataStreamEvents2.
//
// States (TDataStreamState) change only through setState, which raises StreamStateChanged when
// the state differs from the last one. The opens pick the replication client's call and flags
// from the request type (bit 2, RT_REMOVE_DELETED, adds 0x800 for a DB stream):
//
//   type & ~4   flags   replication stream
//   0           -       none: local rows (DB stream) then DS_STATE_CLOSE_COMPLETE
//   1, 3        0       snapshot, then closed by the server
//   2           0x1     snapshot, then online
//   8           0x2     online without a snapshot (no DB stream)
//
// A DB stream keeps its client scheme in its database ("TqReplDbScheme" under the stream's
// name) and opens with flag 0x4000, so that the DB storage announces each row before it applies
// it (notification 18): the stream then reports a row already stored as updated.
//
// A redirect to a snapshot server (notification 7 with 40975) and the switch back (5 while
// redirected) reopen the stream through the gate's deferred-call queue, on the thread of the
// connection's next ProcessMessage. A queued reopen holds a reference on the stream, given back
// after it ran or when the queue drops it.
//
// Rows are lent to the sinks as CTqRecord objects valid only during the event: the record is
// detached when the event returns.
//
// Threads: in the free-threaded build the properties, the opens, Close and the replication
// callback (on the thread of ProcessMessage, events included) hold the object lock, a re-entrant
// lock: a second thread waits, a sink may call back on the same thread. The apartment build has
// no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TqClientGate.h"
#include "TqReplClient.h"
#include "TqSys.h"
#include "clientgate/gate_conventions.h"
#include "platform/automation/object_layer.h"

namespace tqcg {

const tqauto::TypeDesc* dataStreamClassType();

class CTqDataStream : public tqauto::ObjectRoot<CTqDataStream, ObjectLockPolicy>,
                      public tqauto::DispatchImpl<ITqDataStream>,
                      public tqauto::ConnectionPointContainerImpl<CTqDataStream>,
                      public tqauto::SupportErrorInfoImpl<ITqDataStream>,
                      public tqauto::ProvideClassInfo2Impl<&dataStreamClassType> {
 public:
  using Interfaces =
      tqauto::InterfaceList<ITqDataStream, IConnectionPointContainer, ISupportErrorInfo, IProvideClassInfo2>;

  // The kinds of the shared open step.
  enum class OpenKind { kBlob = 0, kResume = 1, kPlain = 2, kReopen = 3 };
  // The kinds of a data event.
  enum class DataKind { kInserted = 0, kUpdated = 1, kDeleted = 2 };

  CTqDataStream();
  ~CTqDataStream();
  HRESULT FinalConstruct();
  void FinalRelease();
  std::array<tqauto::ConnectionPointBase*, 3> connectionPoints() { return {&events_, &events2_, &propertyNotify_}; }

  HRESULT get_TableSet(ITqTableSet** pVal) override;
  HRESULT put_TableSet(ITqTableSet* newVal) override;
  HRESULT get_StreamName(BSTR* pVal) override;
  HRESULT put_StreamName(BSTR newVal) override;
  HRESULT get_DBConnString(BSTR* pVal) override;
  HRESULT put_DBConnString(BSTR newVal) override;
  HRESULT get_type(TRequestType* pVal) override;
  HRESULT put_type(TRequestType newVal) override;
  HRESULT get_State(TDataStreamState* pVal) override;
  HRESULT Open(ITqConnection* conn) override;
  HRESULT Close() override;
  HRESULT GetObjID(ULONGLONG* pID) override;
  HRESULT OpenWithBlob(ITqConnection* conn, BSTR blob) override;
  HRESULT OpenWithBlobFile(ITqConnection* conn, BSTR blobFileName) override;
  HRESULT get_blob(BSTR* pVal) override;
  HRESULT SaveBlob(BSTR blobFileName) override;
  HRESULT Resume(ITqConnection* conn, BSTR blob) override;
  HRESULT ResumeFromFile(ITqConnection* conn, BSTR blobFileName) override;
  HRESULT Attach(IUnknown* e, ULONG* cookie) override;
  HRESULT Detach(ULONG cookie) override;
  HRESULT get_ErrorCode(ULONG* pVal) override;

  // The callback of every replication open (user: the stream).
  static TqErr replCallback(TqDBRecord* record, size_t tableIndex, TqMessage* notification, void* user);
  // The only way the state changes; raises StreamStateChanged when it differs from the last one.
  void setState(TDataStreamState state, uint32_t errorCode);
  // Raises one row: to the receiver alone (through its vtable) when given, else to every sink.
  TqErr RaiseDataEvent(TqDBRecord* row, int64_t id, DataKind kind, ITqDataStreamEvents* receiver);
  // Every stored row of the scheme's tables, table by table in revision order, as inserted or
  // deleted events.
  TqErr NotifyLocalData(TqDBScheme* scheme, TqDBConnection* connection, ITqDataStreamEvents* receiver);
  // Brings a newly attached receiver up to date: DS_STATE_LOCAL_SNAPSHOT, the stored rows of a
  // DB stream, then the current state. Nothing on a closed, completed or failed stream.
  HRESULT ReplayToSink(ITqDataStreamEvents* receiver);

  // What gate objects that reached the stream by its id read.
  bool hasDbConnString();
  // The table set, with a new reference (null when none).
  ITqTableSet* tableSet();

 private:
  HRESULT fail(const char* text, HRESULT hr);
  HRESULT failCode(const char* text, TqErr code);
  HRESULT wrongArguments();
  HRESULT takeConnection(ITqConnection* conn, bool blobMethod);
  HRESULT openFromBlobText(ITqConnection* conn, BSTR blob, OpenKind kind);
  HRESULT openFromBlobFile(ITqConnection* conn, BSTR fileName, OpenKind kind);
  HRESULT openReplStream(TqDBScheme* scheme, OpenKind kind);
  HRESULT makeBlob(std::vector<uint8_t>* blob);
  TqErr setTableSetFromScheme(TqDBScheme* scheme);
  TqErr saveDbScheme(TqDBScheme* scheme);
  TqErr deleteDbScheme();
  // The table set's scheme handle (no reference); null with S_OK when there is no table set.
  HRESULT tableSetScheme(TqDBScheme** scheme);
  TqErr fetchResumeData(std::vector<uint8_t>* data);
  void postReopen();
  static void reopenDeferred(void* stream);
  static void dropDeferred(void* stream);

  void onNotification(TqMessage* message);
  void onRow(TqDBRecord* row, size_t tableIndex, bool preApply);
  void redirectToSnapshotServer(TqMessage* message);
  void switchToOnlineServer(TqMessage* message);
  TqErr applyExtraRevisions(TqMessage* message);
  void deletedRows(TqMessage* message);
  TqErr preApplyCount(size_t tableIndex, int64_t id, uint32_t* count);

  // Raisers: dispatch sinks first, then vtable sinks; sink failures are ignored.
  void raiseStateChanged(TDataStreamState state);
  void raiseDataEvent(DataKind kind, BSTR table, int64_t id, ITqRecord* record);
  void raiseDatumDeleted(BSTR table, int64_t revision);
  void raiseSimple(DISPID dispid);
  void raiseLifeNumChanged(LONG lifeNum);

  // Guarded by the object lock (errorCode_ and state_ are also read without it).
  bool redirected_ = false;
  std::string streamName_;
  std::string redirectAddress_;
  TQMQ_CONN_HANDLE mqConnection_ = 0;
  std::string dbConnString_;
  uint32_t requestType_ = RT_LOCAL;
  TqReplStream* replStream_ = nullptr;  // created by the first open, freed at final release
  std::atomic<uint32_t> state_{DS_STATE_CLOSE};
  tqauto::ComPtr<ITqTableSet> tableSet_;
  bool tableSetGiven_ = false;
  int64_t preapplyId_ = 0;
  bool preapplyExists_ = false;
  bool schemeSavePending_ = false;  // a DB stream of type 3 or 7 starts with it clear
  std::vector<uint8_t> resumeData_;
  std::atomic<uint32_t> errorCode_{0};
  bool referenced_ = false;  // holds a reference on the application singleton

  // The pre-apply count of each table, prepared once per DB connection.
  struct PreparedCount {
    TqDBPreparedQuery* query = nullptr;
    TqDBRecord* parameter = nullptr;  // the query's own
  };
  void freePreparedCounts();
  TqDBConnection* countConnection_ = nullptr;  // one reference while counts are prepared on it
  TqDBTableScheme* countParameterScheme_ = nullptr;
  std::map<size_t, PreparedCount> preparedCounts_;

  tqauto::ConnectionPoint<ITqDataStreamEvents> events_{this};
  tqauto::ConnectionPoint<ITqDataStreamEvents2> events2_{this};
  tqauto::ConnectionPoint<IPropertyNotifySink> propertyNotify_{this};
};

}  // namespace tqcg
