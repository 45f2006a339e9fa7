// CTqBLMessage: the automation object of one business message. It owns one TqMessage and, when
// it was made from a message definition (a table of the factory's "message" scheme), one body
// record laid out by that table. Field reads and writes the system fields of the message
// directly (the table below) and every other name in the body record; each send and post
// composes the record into Tq_Body with the P1 or the binary composer, and replies are parsed
// back into a record of the definition named after their category and type.
//
// Where messages come from: the factory (InitFromScheme: message, record, name, local-time field,
// owner factory); CreateTqBLMessage or plain creation (empty: the message is made by the first
// put of a system field, there is never a record); Send and the asynchronous reply path
// (InitFromReceived with the reply's definition, or none); a connection's receivers (the received
// message alone).
//
// Threads: in the free-threaded build every member takes the owner-thread word for its duration;
// a second thread is refused with 0x8004001D while the same thread may re-enter. Send keeps the
// word while it waits for the reply. The apartment build has no lock. OnAsyncReply (the
// asynchronous replies, bl_message_send.cpp) touches no message that was sent.
#pragma once

#include <string>

#include "TqClientGate.h"
#include "TqSys.h"
#include "clientgate/gate_conventions.h"
#include "clientgate/gate_types.h"
#include "platform/automation/object_layer.h"

// A failed step of a CTqBLMessage member with a system code, as an expression: logged with the
// code behind the call site's own gate, reported with the step's text, 0x80040000 | code.
#define TQCG_MSG_FAIL_CODE(text, code)                                     \
  ([&] {                                                                   \
    const TqErr failCode_ = (code);                                        \
    TQLOG_GATED(TqLogErrorWithCodeEx, failCode_, kLogCategory, text);      \
    return fail(text, hresultFromTqErr(failCode_));                        \
  }())

namespace tqcg {

class CTqBLMessageFactory;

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

  // Builds the message of a definition: the name, a record with the definition's default
  // values, an empty message, the local-time field; owner (may be null) is kept with a
  // reference. 2 without a table or when the object already has a message or a record; else
  // the failing step's code (what was built stays, the caller releases the object).
  TqErr InitFromScheme(TqDBTableScheme* table, CTqBLMessageFactory* owner);
  // Takes over a received message. Without a table *received and the object's message are
  // exchanged. With one the body is parsed into a new record of that table (the definition's
  // "parserType", else the application's ParserType) and, when that worked, the two messages
  // are exchanged; on failure the received message stays the caller's and the code is returned.
  // The caller frees what *received holds afterwards.
  TqErr InitFromReceived(TqMessage** received, TqDBTableScheme* table);
  // Takes over a received message that the connection hands its receivers (the object frees it).
  void InitFromReceived(TqMessage* message);
  // Writes the current local time into the local-time field and composes the record into
  // Tq_Body; nothing without a record. 0 or the failing step's code.
  TqErr BuildBody();

  // The wrapped message, still the object's (null before one was made or taken over).
  TqMessage* message() const { return message_; }
  // The body record, still the object's (null without a definition).
  TqDBRecord* record() const { return record_; }

 private:
  HRESULT fail(const char* text, HRESULT hr);
  HRESULT wrongArguments();
  HRESULT busy();
  // The body field's description: 0 or the failing step's HRESULT (reported).
  HRESULT bodyFieldInfo(const char* name, FieldInfo* info);
  // The steps every sending member shares: Tq_To, then the body. S_OK or the reported failure.
  HRESULT prepareToSend(bool post, bool async);
  HRESULT sendAsync(ITqConnection* conn, ULONG timeout, IDispatch* event, bool second, int64_t eventParam);

  TqMessage* message_ = nullptr;  // owned
  std::string destAddr_;
  std::string version_;
  std::string name_;
  std::string localTimeField_;
  TqDBRecord* record_ = nullptr;          // owned
  CTqBLMessageFactory* owner_ = nullptr;  // one reference while set
  bool referenced_ = false;               // holds a reference on the application singleton
};

}  // namespace tqcg
