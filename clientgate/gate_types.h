// The gate's type library as a static table: the 29 type descriptions in the library's order,
// with this build's coclass help strings and class ids, and the member tables that drive the
// IDispatch of the application, connection and business-message interfaces (and their events).
#pragma once

#include <cstddef>
#include <string>

#include "TqClientGate.h"
#include "platform/automation/object_layer.h"

// Each row built by member<&I::M>(...) gives the dispid, the exposed name, the kind (kMethod,
// kPropGet or kPropPut), the parameter names as one comma-separated string, the help string and a
// final flag. The flag is true on every kPropGet row and false on every kPropPut row in this
// header. Rows with true on GetObjID are what typeLibraryText renders with "[out, retval]" on the
// last parameter, as in "20 method GetObjID([out, retval] uint64* pID)".
template <>
struct tqauto::DispatchTraits<ITqApplication> {
  // Rows must follow the interface's vtable order, because each row's slot() is expected to be 7
  // plus its index (three IUnknown slots and four IDispatch slots come first). ParserType's get
  // and put share dispid 3, and the get is listed first; StartUp and CleanUp are the only plain
  // methods here without the final flag.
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
  // Every specialization in this header declares the same static accessor with the same signature.
  // That lets code that holds only the interface type reach its description through
  // DispatchTraits<I>::typeDesc().
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqConnection> {
  // The table has 25 rows over dispids 1 to 20, ascending. Password has only a put row, so it can
  // be written but not read through IDispatch. Status and NodeName have only get rows. The three
  // ProcessMessage variants list their parameters in different orders ("cookie,pollTimeout"
  // against "pollTimeout,cookie"), so each string must match its own method's signature, not its
  // neighbour's.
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

// The test expects this interface as CTqConnection's second implemented interface, flagged default
// and source. That makes ConnectionStatusChanged the outgoing event a connection raises to its
// clients.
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
  // Both rows clear the final flag, so neither parameter list ends in a returned value. The type's
  // help string is "ITqMessageReceiver Dispinterface", which the test checks verbatim.
  static constexpr MemberDesc members[] = {
      member<&ITqMessageReceiver::GetFilter>(1, "GetFilter", kMethod, "from,type,category", "method GetFilter", false),
      member<&ITqMessageReceiver::PutMessage>(2, "PutMessage", kMethod, "pMsg", "method PutMessage", false),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqBLMessage> {
  // Field's get and put both take Name ahead of pVal, so the property is read and written per
  // field name under one dispid. The last row is named FieldAsLONGLONG but its help reads
  // "property FieldAsULONGLONG"; the test compares that text exactly, so the two strings differ on
  // purpose and must change together.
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
  // This is a single-event interface whose help string, per the test, is "ITqAsyncMessageEvents
  // Dispinterface". DeliveryEvent carries the reply and an error code, and it has no returned
  // value.
  static constexpr MemberDesc members[] = {
      member<&ITqAsyncMessageEvents::DeliveryEvent>(1, "DeliveryEvent", kMethod, "reply,errCode", "method DeliveryEvent",
                                                    false),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqAsyncSendEvent2> {
  // The help here reads "method AsyncSendReply", not the member's name, and the test pins it. The
  // third parameter shares the name eventParam with the last argument of ITqBLMessage::SendAsync2.
  static constexpr MemberDesc members[] = {
      member<&ITqAsyncSendEvent2::SendAsync2Reply>(1, "SendAsync2Reply", kMethod, "reply,errCode,eventParam",
                                                   "method AsyncSendReply", false),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqBLMessageFactory> {
  // Init takes two file parameters and returns nothing. The two Create rows differ only in whether
  // the message is chosen by name or by id, and both carry the final flag on newMsg.
  static constexpr MemberDesc members[] = {
      member<&ITqBLMessageFactory::Init>(1, "Init", kMethod, "structFile,signFile", "method Init", false),
      member<&ITqBLMessageFactory::CreateMessageByName>(2, "CreateMessageByName", kMethod, "msgName,newMsg",
                                                        "method CreateMessageByName", true),
      member<&ITqBLMessageFactory::CreateMessageById>(3, "CreateMessageById", kMethod, "msgId,newMsg",
                                                      "method CreateMessageById", true),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqTableSet> {
  // Dispids run 1 to 13, then _NewEnum uses DISPID_NEWENUM, the standard automation dispid (-4)
  // that for-each style clients look up to enumerate a collection. _NewEnumBug at dispid 8 has the
  // same parameter but an ordinary dispid, so only the last row answers such enumeration. That row
  // stays last: its slot must be 7 + 15, and the test exempts only it from the ascending-dispid
  // check. FieldList, rev and FieldTypes are indexed by tableName.
  static constexpr MemberDesc members[] = {
      member<&ITqTableSet::InitFromIni>(1, "InitFromIni", kMethod, "structFile,signFile", "method InitFromIni", false),
      member<&ITqTableSet::InitFromDB>(2, "InitFromDB", kMethod, "connectString,signFile", "method InitFromDB", false),
      member<&ITqTableSet::AddTable>(3, "AddTable", kMethod, "tableName,fieldlList,rev", "method AddTable", false),
      member<&ITqTableSet::get_FieldList>(4, "FieldList", kPropGet, "tableName,pVal", "property FieldList", true),
      member<&ITqTableSet::get_rev>(5, "rev", kPropGet, "tableName,pVal", "property Rev", true),
      member<&ITqTableSet::put_rev>(5, "rev", kPropPut, "tableName,pVal", "property Rev", false),
      member<&ITqTableSet::DeleteTable>(6, "DeleteTable", kMethod, "tableName", "method DeleteTable", false),
      member<&ITqTableSet::get_Count>(7, "Count", kPropGet, "pCount", "property Count", true),
      member<&ITqTableSet::_NewEnumBug>(8, "_NewEnumBug", kMethod, "ppIEnum", "method NewEnumBug", true),
      member<&ITqTableSet::get_FieldTypes>(9, "FieldTypes", kPropGet, "tableName,pVal", "property FieldTypes", true),
      member<&ITqTableSet::InitFromIni2>(10, "InitFromIni2", kMethod, "iniFileName,schemeName", "method InitFromIni2",
                                         false),
      member<&ITqTableSet::get_LifeNum>(11, "LifeNum", kPropGet, "pVal", "property LifeNum", true),
      member<&ITqTableSet::put_LifeNum>(11, "LifeNum", kPropPut, "pVal", "property LifeNum", false),
      member<&ITqTableSet::SetLifeNumToIni>(12, "SetLifeNumToIni", kMethod, "iniFileName", "method SetLifeNumToIni",
                                            false),
      member<&ITqTableSet::GetObjID>(13, "GetObjID", kMethod, "pID", "method GetObjID", true),
      member<&ITqTableSet::_NewEnum>(DISPID_NEWENUM, "_NewEnum", kMethod, "ppIEnum", "method NewEnum", true),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqRecord> {
  // There are eleven rows, all flagged. Count comes first, then four value getters that each come
  // as a by-name row followed by a by-index row (string, long, short, variant), then GetObjID and
  // GetData at 10 and 11.
  static constexpr MemberDesc members[] = {
      member<&ITqRecord::get_Count>(1, "Count", kPropGet, "pVal", "property Count", true),
      member<&ITqRecord::GetValAsString>(2, "GetValAsString", kMethod, "fieldName,pVal", "method GetValAsString", true),
      member<&ITqRecord::GetValAsStringByIndex>(3, "GetValAsStringByIndex", kMethod, "fieldIndex,pVal",
                                                "method GetValAsStringByIndex", true),
      member<&ITqRecord::GetValAsLong>(4, "GetValAsLong", kMethod, "fieldName,pVal", "method GetValAsLong", true),
      member<&ITqRecord::GetValAsLongByIndex>(5, "GetValAsLongByIndex", kMethod, "fieldIndex,pVal",
                                              "method GetValAsLongByIndex", true),
      member<&ITqRecord::GetValAsShort>(6, "GetValAsShort", kMethod, "fieldName,pVal", "method GetValAsShort", true),
      member<&ITqRecord::GetValAsShortByIndex>(7, "GetValAsShortByIndex", kMethod, "fieldIndex,pVal",
                                               "method GetValAsShortByIndex", true),
      member<&ITqRecord::GetValAsVariant>(8, "GetValAsVariant", kMethod, "fieldName,pVal", "method GetValAsVariant",
                                          true),
      member<&ITqRecord::GetValAsVariantByIndex>(9, "GetValAsVariantByIndex", kMethod, "fieldIndex,pVal",
                                                 "method GetValAsVariantByIndex", true),
      member<&ITqRecord::GetObjID>(10, "GetObjID", kMethod, "pID", "method GetObjID", true),
      member<&ITqRecord::GetData>(11, "GetData", kMethod, "pData", "method GetData", true),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqDataStream> {
  // There are 21 rows. The four read-write properties take dispids 1 to 4, each get ahead of its
  // put. State, blob and ErrorCode are get-only. Attach is the one plain method besides GetObjID
  // flagged true, on its cookie; Detach takes that same parameter name and returns nothing.
  static constexpr MemberDesc members[] = {
      member<&ITqDataStream::get_TableSet>(1, "TableSet", kPropGet, "pVal", "property TableSet", true),
      member<&ITqDataStream::put_TableSet>(1, "TableSet", kPropPut, "pVal", "property TableSet", false),
      member<&ITqDataStream::get_StreamName>(2, "StreamName", kPropGet, "pVal", "property StreamName", true),
      member<&ITqDataStream::put_StreamName>(2, "StreamName", kPropPut, "pVal", "property StreamName", false),
      member<&ITqDataStream::get_DBConnString>(3, "DBConnString", kPropGet, "pVal", "property DBConnString", true),
      member<&ITqDataStream::put_DBConnString>(3, "DBConnString", kPropPut, "pVal", "property DBConnString", false),
      member<&ITqDataStream::get_type>(4, "type", kPropGet, "pVal", "property type", true),
      member<&ITqDataStream::put_type>(4, "type", kPropPut, "pVal", "property type", false),
      member<&ITqDataStream::get_State>(5, "State", kPropGet, "pVal", "property State", true),
      member<&ITqDataStream::Open>(6, "Open", kMethod, "conn", "method Open", false),
      member<&ITqDataStream::Close>(7, "Close", kMethod, "", "method Close", false),
      member<&ITqDataStream::GetObjID>(8, "GetObjID", kMethod, "pID", "method GetObjID", true),
      member<&ITqDataStream::OpenWithBlob>(9, "OpenWithBlob", kMethod, "conn,blob", "method OpenWithBlob", false),
      member<&ITqDataStream::OpenWithBlobFile>(10, "OpenWithBlobFile", kMethod, "conn,blobFileName",
                                               "method OpenWithBlobFile", false),
      member<&ITqDataStream::get_blob>(11, "blob", kPropGet, "pVal", "property blob", true),
      member<&ITqDataStream::SaveBlob>(12, "SaveBlob", kMethod, "blobFileName", "method SaveBlob", false),
      member<&ITqDataStream::Resume>(13, "Resume", kMethod, "conn,blob", "method Resume", false),
      member<&ITqDataStream::ResumeFromFile>(14, "ResumeFromFile", kMethod, "conn,blobFileName", "method ResumeFromFile",
                                             false),
      member<&ITqDataStream::Attach>(15, "Attach", kMethod, "e,cookie", "method Attach", true),
      member<&ITqDataStream::Detach>(16, "Detach", kMethod, "cookie", "method Detach", false),
      member<&ITqDataStream::get_ErrorCode>(17, "ErrorCode", kPropGet, "pVal", "property ErrorCode", true),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqDataStreamEvents> {
  // These are nine notifications with dispids 1 to 9, each taking the stream first. None carries
  // the final flag, so no event returns a value to the stream that raises it.
  static constexpr MemberDesc members[] = {
      member<&ITqDataStreamEvents::StreamStateChanged>(1, "StreamStateChanged", kMethod, "stream,newState",
                                                       "method StreamStateChanged", false),
      member<&ITqDataStreamEvents::StreamDataInserted>(2, "StreamDataInserted", kMethod, "stream,tableName,rec",
                                                       "method StreamDataInserted", false),
      member<&ITqDataStreamEvents::StreamDataUpdated>(3, "StreamDataUpdated", kMethod, "stream,tableName,Id,rec",
                                                      "method StreamDataUpdated", false),
      member<&ITqDataStreamEvents::StreamDataDeleted>(4, "StreamDataDeleted", kMethod, "stream,tableName,Id,rec",
                                                      "method StreamDataDeleted", false),
      member<&ITqDataStreamEvents::StreamDatumDeleted>(5, "StreamDatumDeleted", kMethod, "stream,tableName,rev",
                                                       "method StreamDatumDeleted", false),
      member<&ITqDataStreamEvents::StreamDBWillBeDeleted>(6, "StreamDBWillBeDeleted", kMethod, "stream",
                                                          "method StreamDBWillBeDeleted", false),
      member<&ITqDataStreamEvents::StreamLifeNumChanged>(7, "StreamLifeNumChanged", kMethod, "stream,LifeNum",
                                                         "method StreamLifeNumChanged", false),
      member<&ITqDataStreamEvents::StreamDataBegin>(8, "StreamDataBegin", kMethod, "stream", "method StreamDataBegin",
                                                    false),
      member<&ITqDataStreamEvents::StreamDataEnd>(9, "StreamDataEnd", kMethod, "stream", "method StreamDataEnd", false),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqTableRecords> {
  // Its only member is the DISPID_NEWENUM enumerator, which makes this type enumerable by for-each
  // style clients. The test expects the type's help string to be "ITqTable Interface", not the
  // interface's own name.
  static constexpr MemberDesc members[] = {
      member<&ITqTableRecords::_NewEnum>(DISPID_NEWENUM, "_NewEnum", kMethod, "ppIEnum",
                                         "method _NewEnum table records", true),
  };
  static const TypeDesc* typeDesc();
};

template <>
struct tqauto::DispatchTraits<ITqDataBuffer> {
  // Dispid 7 is skipped, so ClearAll sits at 8. The test requires ascending dispids but not
  // contiguous ones, so the gap is allowed. ClearAll reuses Clear's help text "method Clear".
  // CountTables returns a count over all tables, while Count takes a tableName before its tblCnt.
  static constexpr MemberDesc members[] = {
      member<&ITqDataBuffer::AttachToStream>(1, "AttachToStream", kMethod, "stream", "method AttachToStream", false),
      member<&ITqDataBuffer::DetachFromStream>(2, "DetachFromStream", kMethod, "", "method DetachFromStream", false),
      member<&ITqDataBuffer::CountTables>(3, "CountTables", kMethod, "tblCnt", "method CountTables", true),
      member<&ITqDataBuffer::get_TableRecords>(4, "TableRecords", kPropGet, "tableName,pTable", "property Records",
                                               true),
      member<&ITqDataBuffer::Count>(5, "Count", kMethod, "tableName,tblCnt", "method Count", true),
      member<&ITqDataBuffer::Clear>(6, "Clear", kMethod, "tableName", "method Clear", false),
      member<&ITqDataBuffer::ClearAll>(8, "ClearAll", kMethod, "", "method Clear", false),
      member<&ITqDataBuffer::_NewEnum>(DISPID_NEWENUM, "_NewEnum", kMethod, "ppIEnum", "method _NewEnum table names",
                                       true),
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
