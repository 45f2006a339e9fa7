// CTqBLMessage: the automation object of one business message. It owns one TqMessage: an empty
// message (CreateTqBLMessage) or a received one that a connection hands to its receivers
// (InitFromReceived).
//
// This library builds so far the object, its life cycle, the owner-thread word and the members
// that need no message definition (Name, Id, Version, DestAddr); the field access, the sending
// members and the definitions of the message factory answer E_NOTIMPL until they are built.
//
// Free-threaded build: every member takes the owner-thread word; a second thread is refused with
// 0x8004001D while the same thread may re-enter.
#pragma once

#include <string>

#include "TqClientGate.h"
#include "TqSys.h"
#include "clientgate/gate_conventions.h"
#include "clientgate/gate_types.h"
#include "platform/automation/object_layer.h"

namespace tqcg {

const tqauto::TypeDesc* blMessageClassType();

class CTqBLMessage : public tqauto::ObjectRoot<CTqBLMessage, OwnerWordPolicy>,
                     public tqauto::DispatchImpl<ITqBLMessage>,
                     public tqauto::SupportErrorInfoImpl<ITqBLMessage>,
                     public tqauto::ProvideClassInfo2Impl<&blMessageClassType> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqBLMessage, ISupportErrorInfo, IProvideClassInfo>;

  ~CTqBLMessage();
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT get_Name(BSTR* pVal) override;
  HRESULT get_Id(ULONG* pVal) override;
  HRESULT get_Version(BSTR* pVal) override;
  HRESULT get_DestAddr(BSTR* pVal) override;
  HRESULT put_DestAddr(BSTR newVal) override;
  HRESULT get_Field(BSTR Name, VARIANT* pVal) override;
  HRESULT put_Field(BSTR Name, VARIANT newVal) override;
  HRESULT Send(ITqConnection* conn, ULONG Timeout, ITqBLMessage** reply) override;
  HRESULT Post(ITqConnection* conn) override;
  HRESULT SendAsync(ITqConnection* conn, ULONG Timeout, IDispatch* event) override;
  HRESULT SendAsync2(ITqConnection* conn, ULONG Timeout, IDispatch* event, LONGLONG eventParam) override;
  HRESULT get_FieldAsLONGLONG(BSTR Name, LONGLONG* pVal) override;

  // Takes over a received message (the object frees it).
  void InitFromReceived(TqMessage* message);
  // The wrapped message, still the object's (null before one was made or taken over).
  TqMessage* message() const { return message_; }

 private:
  TqMessage* message_ = nullptr;  // owned
  std::string destAddr_;
  std::string version_;
  std::string name_;
  bool referenced_ = false;  // holds a reference on the application singleton
};

}  // namespace tqcg
