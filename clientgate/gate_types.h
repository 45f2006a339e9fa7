// The gate's type library as a static table: the 29 type descriptions in the library's order,
// with this build's coclass help strings and class ids, and the member tables that drive the
// IDispatch of the application, connection and business-message interfaces (and their events).
// The members of the datastream, table-set, record and data-buffer interfaces join their tables
// with those objects.
#pragma once

#include <cstddef>
#include <string>

#include "TqClientGate.h"
#include "platform/automation/object_layer.h"

template <>
struct tqauto::DispatchTraits<ITqApplication> {
  static constexpr MemberDesc members[] = {
      member<&ITqApplication::StartUp>(1, "StartUp", kMethod, "iniFileName", "method StartUp", false),
      member<&ITqApplication::CleanUp>(2, "CleanUp", kMethod, "", "method CleanUp", false),
      member<&ITqApplication::get_ParserType>(3, "ParserType", kPropGet, "pVal", "property ParserType", true),
      member<&ITqApplication::put_ParserType>(3, "ParserType", kPropPut, "pVal", "property ParserType", false),
      member<&ITqApplication::CreateTqConnection>(4, "CreateTqConnection", kMethod, "newObj", "method CreateTqConnection", true),
      member<&ITqApplication::CreateTqBLMessage>(5, "CreateTqBLMessage", kMethod, "newObj", "method CreateTqBLMessage", true),
      member<&ITqApplication::CreateTqBLMessageFactory>(6, "CreateTqBLMessageFactory", kMethod, "newObj",
                                                        "method CreateTqBLMessageFactory", true),
      member<&ITqApplication::CreateTqDataBuffer>(7, "CreateTqDataBuffer", kMethod, "newObj", "method CreateTqDataBuffer", true),
      member<&ITqApplication::CreateTqDataStream>(8, "CreateTqDataStream", kMethod, "newObj", "method CreateTqDataStream", true),
      member<&ITqApplication::CreateTqTableSet>(9, "CreateTqTableSet", kMethod, "newObj", "method CreateTqTableSet", true),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqConnection> {
  static constexpr MemberDesc members[] = {
      member<&ITqConnection::get_Status>(1, "Status", kPropGet, "pVal", "property Status", true),
      member<&ITqConnection::get_AppName>(2, "AppName", kPropGet, "pVal", "property AppName", true),
      member<&ITqConnection::put_AppName>(2, "AppName", kPropPut, "pVal", "property AppName", false),
      member<&ITqConnection::get_NodeName>(3, "NodeName", kPropGet, "pVal", "property NodeName", true),
      member<&ITqConnection::get_Host>(4, "Host", kPropGet, "pVal", "property Host", true),
      member<&ITqConnection::put_Host>(4, "Host", kPropPut, "pVal", "property Host", false),
      member<&ITqConnection::get_Port>(5, "Port", kPropGet, "pVal", "property Port", true),
      member<&ITqConnection::put_Port>(5, "Port", kPropPut, "pVal", "property Port", false),
      member<&ITqConnection::put_Password>(6, "Password", kPropPut, "pVal", "property Password", false),
      member<&ITqConnection::get_Timeout>(7, "Timeout", kPropGet, "pVal", "property Timeout", true),
      member<&ITqConnection::put_Timeout>(7, "Timeout", kPropPut, "pVal", "property Timeout", false),
      member<&ITqConnection::get_LoginStr>(8, "LoginStr", kPropGet, "pVal", "property LoginStr", true),
      member<&ITqConnection::put_LoginStr>(8, "LoginStr", kPropPut, "pVal", "property LoginStr", false),
      member<&ITqConnection::Connect>(9, "Connect", kMethod, "errClass", "method Connect", true),
      member<&ITqConnection::Disconnect>(10, "Disconnect", kMethod, "", "method Disconnect", false),
      member<&ITqConnection::Login>(11, "Login", kMethod, "", "method Login", false),
      member<&ITqConnection::Logout>(12, "Logout", kMethod, "", "method Logout", false),
      member<&ITqConnection::ProcessMessage>(13, "ProcessMessage", kMethod, "cookie,pollTimeout", "method ProcessMessage",
                                             false),
      member<&ITqConnection::RegisterReceiver>(14, "RegisterReceiver", kMethod, "newReceiver,cookie",
                                               "method RegisterReceiver", true),
      member<&ITqConnection::UnRegisterReceiver>(15, "UnRegisterReceiver", kMethod, "cookie", "method UnRegisterReceiver",
                                                 false),
      member<&ITqConnection::ResolveService>(16, "ResolveService", kMethod, "service,address", "method ResolveService",
                                             true),
      member<&ITqConnection::ProcessMessage2>(17, "ProcessMessage2", kMethod, "pollTimeout,cookie",
                                              "method ProcessMessage2", true),
      member<&ITqConnection::Connect2>(18, "Connect2", kMethod, "connStr,errClass", "method Connect2", true),
      member<&ITqConnection::ProcessMessage3>(19, "ProcessMessage3", kMethod, "pollTimeout,res", "method ProcessMessage3",
                                              true),
      member<&ITqConnection::GetObjID>(20, "GetObjID", kMethod, "pID", "method GetObjID", true),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqConnectionEvent> {
  static constexpr MemberDesc members[] = {
      member<&ITqConnectionEvent::ConnectionStatusChanged>(1, "ConnectionStatusChanged", kMethod, "conn,newStatus",
                                                           "method ConnectionStatusChanged", false),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqMessageReceiver> {
  static constexpr MemberDesc members[] = {
      member<&ITqMessageReceiver::GetFilter>(1, "GetFilter", kMethod, "from,type,category", "method GetFilter", false),
      member<&ITqMessageReceiver::PutMessage>(2, "PutMessage", kMethod, "pMsg", "method PutMessage", false),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqBLMessage> {
  static constexpr MemberDesc members[] = {
      member<&ITqBLMessage::get_Name>(1, "Name", kPropGet, "pVal", "property Name", true),
      member<&ITqBLMessage::get_Id>(2, "Id", kPropGet, "pVal", "property Id", true),
      member<&ITqBLMessage::get_Version>(3, "Version", kPropGet, "pVal", "property Version", true),
      member<&ITqBLMessage::get_DestAddr>(4, "DestAddr", kPropGet, "pVal", "property DestAddr", true),
      member<&ITqBLMessage::put_DestAddr>(4, "DestAddr", kPropPut, "pVal", "property DestAddr", false),
      member<&ITqBLMessage::get_Field>(5, "Field", kPropGet, "Name,pVal", "property Field", true),
      member<&ITqBLMessage::put_Field>(5, "Field", kPropPut, "Name,pVal", "property Field", false),
      member<&ITqBLMessage::Send>(6, "Send", kMethod, "conn,Timeout,reply", "method Send", true),
      member<&ITqBLMessage::Post>(7, "Post", kMethod, "conn", "method Post", false),
      member<&ITqBLMessage::SendAsync>(8, "SendAsync", kMethod, "conn,Timeout,event", "method SendAsync", false),
      member<&ITqBLMessage::SendAsync2>(9, "SendAsync2", kMethod, "conn,Timeout,event,eventParam", "method SendAsync2",
                                        false),
      member<&ITqBLMessage::get_FieldAsLONGLONG>(10, "FieldAsLONGLONG", kPropGet, "Name,pVal",
                                                 "property FieldAsULONGLONG", true),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqAsyncMessageEvents> {
  static constexpr MemberDesc members[] = {
      member<&ITqAsyncMessageEvents::DeliveryEvent>(1, "DeliveryEvent", kMethod, "reply,errCode", "method DeliveryEvent",
                                                    false),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqAsyncSendEvent2> {
  static constexpr MemberDesc members[] = {
      member<&ITqAsyncSendEvent2::SendAsync2Reply>(1, "SendAsync2Reply", kMethod, "reply,errCode,eventParam",
                                                   "method AsyncSendReply", false),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqBLMessageFactory> {
  static constexpr MemberDesc members[] = {
      member<&ITqBLMessageFactory::Init>(1, "Init", kMethod, "structFile,signFile", "method Init", false),
      member<&ITqBLMessageFactory::CreateMessageByName>(2, "CreateMessageByName", kMethod, "msgName,newMsg",
                                                        "method CreateMessageByName", true),
      member<&ITqBLMessageFactory::CreateMessageById>(3, "CreateMessageById", kMethod, "msgId,newMsg",
                                                      "method CreateMessageById", true),
  };
  static const TypeDesc* typeDesc();
};

namespace tqcg {

// The library's descriptions in order (*count is 29).
const tqauto::TypeDesc* const* typeLibrary(size_t* count);
// A description by its name; null when the library has none.
const tqauto::TypeDesc* findType(const char* name);
// The library as text: a header line, then each description with its members, interfaces or
// values, one per line.
std::string typeLibraryText();

}  // namespace tqcg
