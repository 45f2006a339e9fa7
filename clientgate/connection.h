// CTqConnection: an automation client's connection to its router. It owns one MQ connection
// handle, keeps the connection settings as properties, connects, logs in and out, resolves
// service names and pumps received messages: the processing step (ProcessMessage in three forms)
// runs the deferred calls queued for its handle, waits for the next message, lets the
// replication client see it, drops system messages and hands every other message, as one
// business-message object, to the registered receivers whose filters match. Status changes are
// raised as ConnectionStatusChanged (ITqConnectionEvent) through IDispatch::Invoke of each
// advised sink; an IPropertyNotifySink point is offered and never raised.
//
// Business messages and datastreams reach the object behind an ITqConnection through GetObjID
// (gate_identity.h) and use its MQ handle and its send statistics.
//
// Threads: in the free-threaded build every member but GetObjID holds the object lock (a
// re-entrant lock: a second thread waits, a sink called from inside may call back on the same
// thread). The apartment build has no lock. The send statistics have a lock of their own, since
// business messages record into them without the object lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "TqClientGate.h"
#include "TqSys.h"
#include "clientgate/gate_conventions.h"
#include "clientgate/gate_types.h"
#include "clientgate/send_statistics.h"
#include "platform/automation/object_layer.h"

namespace tqcg {

const tqauto::TypeDesc* connectionClassType();

class CTqConnection : public tqauto::ObjectRoot<CTqConnection, ObjectLockPolicy>,
                      public tqauto::DispatchImpl<ITqConnection>,
                      public tqauto::ConnectionPointContainerImpl<CTqConnection>,
                      public tqauto::SupportErrorInfoImpl<ITqConnection>,
                      public tqauto::ProvideClassInfo2Impl<&connectionClassType> {
 public:
  using Interfaces =
      tqauto::InterfaceList<ITqConnection, IConnectionPointContainer, ISupportErrorInfo, IProvideClassInfo2>;

  CTqConnection();
  ~CTqConnection();
  HRESULT FinalConstruct();
  void FinalRelease();
  std::array<tqauto::ConnectionPointBase*, 2> connectionPoints() { return {&propertyNotify_, &events_}; }

  HRESULT get_Status(LONG* pVal) override;
  HRESULT get_AppName(BSTR* pVal) override;
  HRESULT put_AppName(BSTR newVal) override;
  HRESULT get_NodeName(BSTR* pVal) override;
  HRESULT get_Host(BSTR* pVal) override;
  HRESULT put_Host(BSTR newVal) override;
  HRESULT get_Port(ULONG* pVal) override;
  HRESULT put_Port(ULONG newVal) override;
  HRESULT put_Password(BSTR newVal) override;
  HRESULT get_Timeout(ULONG* pVal) override;
  HRESULT put_Timeout(ULONG newVal) override;
  HRESULT get_LoginStr(BSTR* pVal) override;
  HRESULT put_LoginStr(BSTR newVal) override;
  HRESULT Connect(ULONG* errClass) override;
  HRESULT Disconnect() override;
  HRESULT Login() override;
  HRESULT Logout() override;
  HRESULT ProcessMessage(ULONG* cookie, ULONG pollTimeout) override;
  HRESULT RegisterReceiver(ITqMessageReceiver* newReceiver, ULONG* cookie) override;
  HRESULT UnRegisterReceiver(ULONG cookie) override;
  HRESULT ResolveService(BSTR service, BSTR* address) override;
  HRESULT ProcessMessage2(ULONG pollTimeout, ULONG* cookie) override;
  HRESULT Connect2(BSTR connStr, ULONG* errClass) override;
  HRESULT ProcessMessage3(ULONG pollTimeout, ULONG* res) override;
  HRESULT GetObjID(ULONGLONG* pID) override;

  // What business messages and datastreams use (any thread, no object lock).
  TQMQ_CONN_HANDLE mqConnection() const { return mqConnection_; }
  CSendStatistics& sendStatistics() { return sendStatistics_; }

 private:
  struct Receiver {
    ITqMessageReceiver* receiver;  // one reference while registered
    std::string fromFilter;        // empty: any
    uint32_t typeFilter;
    bool typeFilterSet;
    std::string categoryFilter;  // empty: any
    ULONG cookie;
  };

  // The processing step: *cookie (may be null) gets the first accepting receiver's cookie,
  // *res 0 when a message was received and 1 when none was.
  HRESULT processStep(ULONG pollTimeout, ULONG* cookie, ULONG* res);
  HRESULT deliver(TqMessage* message, ULONG* cookie);
  void periodicTrace();
  // Raises ConnectionStatusChanged when status differs from the last one reported.
  void reportStatus(uint32_t status);
  HRESULT failWith(const char* text, HRESULT hr);
  HRESULT wrongArguments();
  HRESULT getText(const std::string& text, BSTR* out);
  HRESULT putText(BSTR in, std::string* field);

  TQMQ_CONN_HANDLE mqConnection_ = 0;
  std::string appName_;
  std::string host_;
  ULONG port_ = 3000;
  std::string password_;
  ULONG timeout_ = 1000;
  std::string loginStr_;
  int loginId_ = 0;
  std::vector<Receiver> receivers_;
  ULONG receiverCounter_ = 0;
  uint32_t lastStatus_ = 0;
  CSendStatistics sendStatistics_;
  uint32_t traceMark_;  // tick of the periodic trace line
  bool referenced_ = false;  // holds a reference on the application singleton
  tqauto::ConnectionPoint<IPropertyNotifySink> propertyNotify_{this};
  tqauto::ConnectionPoint<ITqConnectionEvent> events_{this};
};

}  // namespace tqcg
