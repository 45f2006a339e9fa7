/* The gate's automation interfaces, shared by both builds (libTqClientGateMTA.so, free-threaded,
   and libTqClientGate.so, apartment): interface ids, the interfaces of the application,
   connection and business-message objects in table-slot order, their dispids, the enumerations,
   and each build's class ids and type-library id. Clients create the classes by ProgID or class
   id through the automation runtime (TqAutomation.h) once a build is
   registered (DllRegisterServer).

   Every member returns an HRESULT; a failure fills the calling thread's error object (GUID the
   interface's id, source the class's ProgID, description the failing step). A system error code
   c comes back as 0x80040000 | (c & 0xFFFF). */
#pragma once

#include "TqAutomation.h"

/* ------------------------------------------------------------------ enumerations */

enum TConnectionStatus : int32_t {
  CS_CONNECTION_DISCONNECTED = 0x1,
  CS_CONNECTION_CONNECTED = 0x2,
  CS_CONNECTION_INVALID = 0x4,
  CS_CONNECTION_BUSY = 0x8,
  CS_ROUTER_DISCONNECTED = 0x10000,
  CS_ROUTER_RECONNECTING = 0x20000,
  CS_ROUTER_CONNECTED = 0x40000,
  CS_ROUTER_LOGINFAILED = 0x80000,
  CS_ROUTER_NOCONNECT = 0x100000
};

enum TRequestType : int32_t {
  RT_LOCAL = 0,
  RT_COMBINED_SNAPSHOT = 1,
  RT_COMBINED_DYNAMIC = 2,
  RT_REMOTE_SNAPSHOT = 3,
  RT_REMOVE_DELETED = 4,
  RT_REMOTE_ONLINE = 8
};

enum TDataStreamState : int32_t {
  DS_STATE_CLOSE = 0,
  DS_STATE_LOCAL_SNAPSHOT = 1,
  DS_STATE_REMOTE_SNAPSHOT = 2,
  DS_STATE_ONLINE = 3,
  DS_STATE_CLOSE_COMPLETE = 4,
  DS_STATE_REOPEN = 5,
  DS_STATE_ERROR = 6
};

/* ------------------------------------------------------------------ interfaces */

struct ITqConnection;
struct ITqBLMessage;

struct ITqTableSet;
struct ITqRecord;
struct ITqDataStream;

/* A table set: one scheme loaded from an INI file, its tables' field lists and types, its life
   number, and one revision per table name (names compare byte by byte). InitFromDB, AddTable
   and DeleteTable answer 0x80040005. */
struct ITqTableSet : IDispatch {
  using Base = IDispatch;
  TQ_IID(0xC3B708C0, 0xA027, 0x5BA5, 0xAF, 0x00, 0xE4, 0xC8, 0xA9, 0x65, 0x4A, 0xAF);
  virtual HRESULT InitFromIni(BSTR structFile, BSTR signFile) = 0;            /* 1 */
  virtual HRESULT InitFromDB(BSTR connectString, BSTR signFile) = 0;          /* 2 */
  virtual HRESULT AddTable(BSTR tableName, BSTR fieldlList, ULONGLONG rev) = 0; /* 3 */
  virtual HRESULT get_FieldList(BSTR tableName, BSTR* pVal) = 0;              /* 4 */
  virtual HRESULT get_rev(BSTR tableName, LONGLONG* pVal) = 0;                /* 5 */
  virtual HRESULT put_rev(BSTR tableName, LONGLONG newVal) = 0;
  virtual HRESULT DeleteTable(BSTR tableName) = 0;                            /* 6 */
  virtual HRESULT get_Count(LONG* pCount) = 0;                                /* 7 */
  virtual HRESULT _NewEnumBug(IUnknown** ppIEnum) = 0;                        /* 8 */
  virtual HRESULT get_FieldTypes(BSTR tableName, BSTR* pVal) = 0;             /* 9 */
  virtual HRESULT InitFromIni2(BSTR iniFileName, BSTR schemeName) = 0;        /* 10 */
  virtual HRESULT get_LifeNum(LONG* pVal) = 0;                                /* 11 */
  virtual HRESULT put_LifeNum(LONG newVal) = 0;
  virtual HRESULT SetLifeNumToIni(BSTR iniFileName) = 0;                      /* 12 */
  virtual HRESULT GetObjID(ULONGLONG* pID) = 0;                               /* 13 */
  virtual HRESULT _NewEnum(IUnknown** ppIEnum) = 0;                           /* DISPID_NEWENUM */
};

/* One row of a datastream event or a data buffer: its fields by name or index (from 0) as text,
   32-bit or 16-bit integers or VARIANTs. A record raised in an event may be read only while the
   event runs; afterwards it answers 0x80040018. */
struct ITqRecord : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x65273A9C, 0xA251, 0x5B94, 0xAC, 0x1A, 0xCE, 0x03, 0x63, 0x7D, 0x73, 0x81);
  virtual HRESULT get_Count(ULONG* pVal) = 0;                                  /* 1 */
  virtual HRESULT GetValAsString(BSTR fieldName, BSTR* pVal) = 0;              /* 2 */
  virtual HRESULT GetValAsStringByIndex(ULONG fieldIndex, BSTR* pVal) = 0;     /* 3 */
  virtual HRESULT GetValAsLong(BSTR fieldName, LONG* pVal) = 0;                /* 4 */
  virtual HRESULT GetValAsLongByIndex(ULONG fieldIndex, LONG* pVal) = 0;       /* 5 */
  virtual HRESULT GetValAsShort(BSTR fieldName, SHORT* pVal) = 0;              /* 6 */
  virtual HRESULT GetValAsShortByIndex(ULONG fieldIndex, SHORT* pVal) = 0;     /* 7 */
  virtual HRESULT GetValAsVariant(BSTR fieldName, VARIANT* pVal) = 0;          /* 8 */
  virtual HRESULT GetValAsVariantByIndex(ULONG fieldIndex, VARIANT* pVal) = 0; /* 9 */
  virtual HRESULT GetObjID(ULONGLONG* pID) = 0;                                /* 10 */
  virtual HRESULT GetData(ULONGLONG* pData) = 0;                               /* 11 */
};

/* A replicated datastream: opened on a connection, its states and rows come as events while the
   client calls the connection's ProcessMessage. */
struct ITqDataStream : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x8EF26E1A, 0x79C0, 0x56BB, 0xB1, 0x3F, 0x4C, 0x64, 0xF9, 0x26, 0xF9, 0x72);
  virtual HRESULT get_TableSet(ITqTableSet** pVal) = 0;                   /* 1 */
  virtual HRESULT put_TableSet(ITqTableSet* newVal) = 0;
  virtual HRESULT get_StreamName(BSTR* pVal) = 0;                         /* 2 */
  virtual HRESULT put_StreamName(BSTR newVal) = 0;
  virtual HRESULT get_DBConnString(BSTR* pVal) = 0;                       /* 3 */
  virtual HRESULT put_DBConnString(BSTR newVal) = 0;
  virtual HRESULT get_type(TRequestType* pVal) = 0;                       /* 4 */
  virtual HRESULT put_type(TRequestType newVal) = 0;
  virtual HRESULT get_State(TDataStreamState* pVal) = 0;                  /* 5 */
  virtual HRESULT Open(ITqConnection* conn) = 0;                          /* 6 */
  virtual HRESULT Close() = 0;                                            /* 7 */
  virtual HRESULT GetObjID(ULONGLONG* pID) = 0;                           /* 8 */
  virtual HRESULT OpenWithBlob(ITqConnection* conn, BSTR blob) = 0;       /* 9 */
  virtual HRESULT OpenWithBlobFile(ITqConnection* conn, BSTR blobFileName) = 0; /* 10 */
  virtual HRESULT get_blob(BSTR* pVal) = 0;                               /* 11 */
  virtual HRESULT SaveBlob(BSTR blobFileName) = 0;                        /* 12 */
  virtual HRESULT Resume(ITqConnection* conn, BSTR blob) = 0;             /* 13 */
  virtual HRESULT ResumeFromFile(ITqConnection* conn, BSTR blobFileName) = 0; /* 14 */
  virtual HRESULT Attach(IUnknown* e, ULONG* cookie) = 0;                 /* 15 */
  virtual HRESULT Detach(ULONG cookie) = 0;                               /* 16 */
  virtual HRESULT get_ErrorCode(ULONG* pVal) = 0;                         /* 17 */
};

/* The datastream's events: ITqDataStreamEvents is raised through IDispatch::Invoke of each
   advised sink, ITqDataStreamEvents2 through the vtable. Dispatch sinks are called first. */
#define TQCG_DATASTREAM_EVENTS                                                                   \
  virtual HRESULT StreamStateChanged(ITqDataStream* stream, TDataStreamState newState) = 0; /* 1 */ \
  virtual HRESULT StreamDataInserted(ITqDataStream* stream, BSTR tableName, ITqRecord* rec) = 0; /* 2 */ \
  virtual HRESULT StreamDataUpdated(ITqDataStream* stream, BSTR tableName, LONGLONG Id, ITqRecord* rec) = 0; /* 3 */ \
  virtual HRESULT StreamDataDeleted(ITqDataStream* stream, BSTR tableName, LONGLONG Id, ITqRecord* rec) = 0; /* 4 */ \
  virtual HRESULT StreamDatumDeleted(ITqDataStream* stream, BSTR tableName, LONGLONG rev) = 0; /* 5 */ \
  virtual HRESULT StreamDBWillBeDeleted(ITqDataStream* stream) = 0;                       /* 6 */ \
  virtual HRESULT StreamLifeNumChanged(ITqDataStream* stream, LONG LifeNum) = 0;           /* 7 */ \
  virtual HRESULT StreamDataBegin(ITqDataStream* stream) = 0;                             /* 8 */ \
  virtual HRESULT StreamDataEnd(ITqDataStream* stream) = 0;                               /* 9 */

struct ITqDataStreamEvents : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x2115EAD8, 0x528D, 0x5E68, 0xAC, 0xF9, 0x87, 0x7E, 0x48, 0xB9, 0xD6, 0x0A);
  TQCG_DATASTREAM_EVENTS
};
struct ITqDataStreamEvents2 : IUnknown {
  using Base = IUnknown;
  TQ_IID(0x04248F2E, 0x0A75, 0x5BE9, 0xBB, 0xF5, 0x19, 0x81, 0x21, 0xF8, 0xF1, 0xC0);
  TQCG_DATASTREAM_EVENTS
};

/* The rows of one buffered table in ascending revision order: _NewEnum hands out the object's
   own IEnumVARIANT (one cursor for every loop over it), whose Next gives ITqRecord objects holding
   their own copies of the rows. Reset and Clone answer E_NOTIMPL. */
struct ITqTableRecords : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x84A8AB19, 0xD92A, 0x59F1, 0xBC, 0x75, 0xA5, 0xF4, 0x98, 0xF1, 0x89, 0x90);
  virtual HRESULT _NewEnum(IUnknown** ppIEnum) = 0; /* DISPID_NEWENUM */
};

/* A local copy of a datastream's tables, filled by the stream's events once attached. The
   queries answer 0x80040003 before the stream's first snapshot state, 0x80040018 without a
   store, 0x80048003 for a table the stream's scheme lacks (names are case-sensitive). Dispid 7
   is not used. */
struct ITqDataBuffer : IDispatch {
  using Base = IDispatch;
  TQ_IID(0xEBCFC065, 0x402D, 0x56E1, 0x98, 0x8F, 0x85, 0xC0, 0xB4, 0x1E, 0x34, 0xF7);
  virtual HRESULT AttachToStream(ITqDataStream* stream) = 0;                      /* 1 */
  virtual HRESULT DetachFromStream() = 0;                                         /* 2 */
  virtual HRESULT CountTables(LONG* tblCnt) = 0;                                  /* 3 */
  virtual HRESULT get_TableRecords(BSTR tableName, ITqTableRecords** pTable) = 0; /* 4 */
  virtual HRESULT Count(BSTR tableName, LONG* tblCnt) = 0;                        /* 5 */
  virtual HRESULT Clear(BSTR tableName) = 0;                                      /* 6 */
  virtual HRESULT ClearAll() = 0;                                                 /* 8 */
  virtual HRESULT _NewEnum(IUnknown** ppIEnum) = 0;                               /* DISPID_NEWENUM */
};

/* Implemented by the client; the gate calls GetFilter and PutMessage through their slots. */
struct ITqMessageReceiver : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x1795319D, 0x9135, 0x507D, 0x82, 0xED, 0x6C, 0xA4, 0x87, 0x67, 0x10, 0x28);
  virtual HRESULT GetFilter(VARIANT* from, VARIANT* type, VARIANT* category) = 0; /* dispid 1 */
  virtual HRESULT PutMessage(IDispatch* pMsg) = 0;                               /* dispid 2 */
};

/* The source interface of a connection. */
struct ITqConnectionEvent : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x9F27A39C, 0x06EF, 0x57FB, 0x8D, 0x57, 0x92, 0x01, 0xCB, 0xC0, 0x0F, 0x7A);
  virtual HRESULT ConnectionStatusChanged(ITqConnection* conn, TConnectionStatus newStatus) = 0; /* 1 */
};

struct ITqConnection : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x640463D5, 0x13CB, 0x5408, 0xB0, 0x10, 0xF7, 0x6F, 0x57, 0x1C, 0x80, 0x82);
  virtual HRESULT get_Status(LONG* pVal) = 0;         /* 1 */
  virtual HRESULT get_AppName(BSTR* pVal) = 0;        /* 2 */
  virtual HRESULT put_AppName(BSTR newVal) = 0;
  virtual HRESULT get_NodeName(BSTR* pVal) = 0;       /* 3 */
  virtual HRESULT get_Host(BSTR* pVal) = 0;           /* 4 */
  virtual HRESULT put_Host(BSTR newVal) = 0;
  virtual HRESULT get_Port(ULONG* pVal) = 0;          /* 5 */
  virtual HRESULT put_Port(ULONG newVal) = 0;
  virtual HRESULT put_Password(BSTR newVal) = 0;      /* 6 */
  virtual HRESULT get_Timeout(ULONG* pVal) = 0;       /* 7 */
  virtual HRESULT put_Timeout(ULONG newVal) = 0;
  virtual HRESULT get_LoginStr(BSTR* pVal) = 0;       /* 8 */
  virtual HRESULT put_LoginStr(BSTR newVal) = 0;
  virtual HRESULT Connect(ULONG* errClass) = 0;       /* 9 */
  virtual HRESULT Disconnect() = 0;                   /* 10 */
  virtual HRESULT Login() = 0;                        /* 11 */
  virtual HRESULT Logout() = 0;                       /* 12 */
  virtual HRESULT ProcessMessage(ULONG* cookie, ULONG pollTimeout) = 0;                /* 13 */
  virtual HRESULT RegisterReceiver(ITqMessageReceiver* newReceiver, ULONG* cookie) = 0; /* 14 */
  virtual HRESULT UnRegisterReceiver(ULONG cookie) = 0;                                /* 15 */
  virtual HRESULT ResolveService(BSTR service, BSTR* address) = 0;                     /* 16 */
  virtual HRESULT ProcessMessage2(ULONG pollTimeout, ULONG* cookie) = 0;               /* 17 */
  virtual HRESULT Connect2(BSTR connStr, ULONG* errClass) = 0;                         /* 18 */
  virtual HRESULT ProcessMessage3(ULONG pollTimeout, ULONG* res) = 0;                  /* 19 */
  virtual HRESULT GetObjID(ULONGLONG* pID) = 0;                                        /* 20 */
};

/* Implemented by the client: called through the first slot after IDispatch's four. */
struct ITqAsyncMessageEvents : IDispatch {
  using Base = IDispatch;
  TQ_IID(0xC0DA099B, 0x8B9E, 0x576E, 0xB6, 0x15, 0x02, 0xC8, 0x21, 0xB9, 0x03, 0x10);
  virtual HRESULT DeliveryEvent(ITqBLMessage* reply, ULONG errCode) = 0; /* 1 */
};
struct ITqAsyncSendEvent2 : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x5E2969E1, 0xA76F, 0x5B64, 0x85, 0xBA, 0xFD, 0x9F, 0x26, 0x0E, 0x3C, 0x05);
  virtual HRESULT SendAsync2Reply(ITqBLMessage* reply, ULONG errCode, LONGLONG eventParam) = 0; /* 1 */
};

struct ITqBLMessage : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x64E31104, 0xB850, 0x50B1, 0x8B, 0xB9, 0xFA, 0xEB, 0x56, 0x37, 0x4D, 0xF0);
  virtual HRESULT get_Name(BSTR* pVal) = 0;                                   /* 1 */
  virtual HRESULT get_Id(ULONG* pVal) = 0;                                    /* 2 */
  virtual HRESULT get_Version(BSTR* pVal) = 0;                                /* 3 */
  virtual HRESULT get_DestAddr(BSTR* pVal) = 0;                               /* 4 */
  virtual HRESULT put_DestAddr(BSTR newVal) = 0;
  virtual HRESULT get_Field(BSTR Name, VARIANT* pVal) = 0;                    /* 5 */
  virtual HRESULT put_Field(BSTR Name, VARIANT newVal) = 0;
  virtual HRESULT Send(ITqConnection* conn, ULONG Timeout, ITqBLMessage** reply) = 0;        /* 6 */
  virtual HRESULT Post(ITqConnection* conn) = 0;                                              /* 7 */
  virtual HRESULT SendAsync(ITqConnection* conn, ULONG Timeout, IDispatch* event) = 0;        /* 8 */
  virtual HRESULT SendAsync2(ITqConnection* conn, ULONG Timeout, IDispatch* event, LONGLONG eventParam) = 0; /* 9 */
  virtual HRESULT get_FieldAsLONGLONG(BSTR Name, LONGLONG* pVal) = 0;         /* 10 */
};

struct ITqBLMessageFactory : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x4F7E06C7, 0x0241, 0x5A9A, 0x8E, 0xFC, 0x0D, 0x12, 0x32, 0xC4, 0x4E, 0x0F);
  virtual HRESULT Init(BSTR structFile, BSTR signFile) = 0;                          /* 1 */
  virtual HRESULT CreateMessageByName(BSTR msgName, ITqBLMessage** newMsg) = 0;      /* 2 */
  virtual HRESULT CreateMessageById(ULONG msgId, ITqBLMessage** newMsg) = 0;         /* 3 */
};

struct ITqApplication : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x2081843A, 0x8BA2, 0x5ADC, 0xAB, 0x61, 0x06, 0xB1, 0xF6, 0xD3, 0x32, 0x5F);
  virtual HRESULT StartUp(BSTR iniFileName) = 0;                               /* 1 */
  virtual HRESULT CleanUp() = 0;                                               /* 2 */
  virtual HRESULT get_ParserType(ULONG* pVal) = 0;                             /* 3 */
  virtual HRESULT put_ParserType(ULONG newVal) = 0;
  virtual HRESULT CreateTqConnection(ITqConnection** newObj) = 0;              /* 4 */
  virtual HRESULT CreateTqBLMessage(ITqBLMessage** newObj) = 0;                /* 5 */
  virtual HRESULT CreateTqBLMessageFactory(ITqBLMessageFactory** newObj) = 0;  /* 6 */
  virtual HRESULT CreateTqDataBuffer(ITqDataBuffer** newObj) = 0;              /* 7 */
  virtual HRESULT CreateTqDataStream(ITqDataStream** newObj) = 0;              /* 8 */
  virtual HRESULT CreateTqTableSet(ITqTableSet** newObj) = 0;                  /* 9 */
};

/* ------------------------------------------------------------------ class ids per build */

#define TQCG_GUID(d1, d2, d3, a, b, c, d, e, f, g, h) GUID { d1, d2, d3, { a, b, c, d, e, f, g, h } }

/* The free-threaded build; its AppID equals its type-library id. */
namespace TqClientGateMTA {
constexpr GUID LIBID = TQCG_GUID(0xD5FB368E, 0x6D8D, 0x5248, 0xAE, 0x2C, 0xA1, 0x5D, 0x27, 0xC4, 0x65, 0xE7);
constexpr CLSID CLSID_CTqConnection = TQCG_GUID(0xF5239B0D, 0x26C8, 0x5E5F, 0xAD, 0xB6, 0x18, 0xB3, 0x0F, 0x90, 0xC5, 0x46);
constexpr CLSID CLSID_CTqBLMessage = TQCG_GUID(0xF9E447C8, 0x9C08, 0x50A6, 0xAE, 0x03, 0x7C, 0x0A, 0xC3, 0xDD, 0xF0, 0x30);
constexpr CLSID CLSID_CTqBLMessageFactory = TQCG_GUID(0xA82D5A19, 0xF02C, 0x5F65, 0x9F, 0x84, 0x95, 0xBC, 0xD4, 0x97, 0xFF, 0xBE);
constexpr CLSID CLSID_CTqTableSet = TQCG_GUID(0x05C35139, 0x5A4D, 0x500B, 0xB1, 0xCE, 0xA2, 0x19, 0x02, 0x45, 0x43, 0xDA);
constexpr CLSID CLSID_CTqRecord = TQCG_GUID(0x9241C20A, 0x6161, 0x55C6, 0xA3, 0x71, 0x1C, 0x3B, 0x1C, 0x80, 0x66, 0x22);
constexpr CLSID CLSID_CTqDataStream = TQCG_GUID(0x2483E866, 0x9B70, 0x5234, 0x9B, 0xD7, 0xB3, 0xD5, 0x6D, 0x67, 0x4D, 0x21);
constexpr CLSID CLSID_CTqDataBuffer = TQCG_GUID(0x04DED677, 0xC5A3, 0x59C2, 0xA5, 0x30, 0x7C, 0x95, 0xFB, 0x12, 0xAB, 0x3B);
constexpr CLSID CLSID_CTqApplication = TQCG_GUID(0xC1C86417, 0x931E, 0x5C69, 0xB0, 0x7C, 0xBB, 0x28, 0xA6, 0x34, 0x70, 0xC2);
constexpr CLSID CLSID_CTqTableEnum = TQCG_GUID(0x4AA05AF7, 0xEC48, 0x578E, 0x82, 0x3F, 0xC7, 0xE5, 0xCB, 0xA0, 0xD7, 0x33);
constexpr CLSID CLSID_CTqRecordEnum = TQCG_GUID(0xB76C73AB, 0x752B, 0x5EF0, 0xA0, 0x50, 0x8E, 0x80, 0xC9, 0x6B, 0x6A, 0x35);
constexpr CLSID CLSID_Impl_ITqDataStreamEvents = TQCG_GUID(0x9F03FEE9, 0x6BDD, 0x5928, 0xBE, 0x0C, 0x56, 0xC7, 0x87, 0x18, 0xD4, 0x9B);
}  // namespace TqClientGateMTA

/* The apartment build. */
namespace TqClientGate {
constexpr GUID LIBID = TQCG_GUID(0x80C76D87, 0xD208, 0x5D6F, 0xB7, 0x6E, 0x44, 0x90, 0x8F, 0xC4, 0xE6, 0x64);
constexpr CLSID CLSID_CTqConnection = TQCG_GUID(0xC6E90FF3, 0x70FE, 0x5E2D, 0x8D, 0xD1, 0x5A, 0x18, 0x4D, 0xCF, 0xA8, 0xAD);
constexpr CLSID CLSID_CTqBLMessage = TQCG_GUID(0x841F0CAB, 0xBBC7, 0x57EB, 0x88, 0xAF, 0x86, 0x0D, 0x14, 0xD8, 0x09, 0x8F);
constexpr CLSID CLSID_CTqBLMessageFactory = TQCG_GUID(0xB49B5357, 0xAABC, 0x571E, 0xA1, 0x36, 0xF2, 0x74, 0x73, 0x91, 0x08, 0x96);
constexpr CLSID CLSID_CTqTableSet = TQCG_GUID(0x1EA85D99, 0xD125, 0x528B, 0x8C, 0x4D, 0xD3, 0xB4, 0x49, 0xE0, 0xF8, 0xCD);
constexpr CLSID CLSID_CTqRecord = TQCG_GUID(0x10091DCC, 0x205B, 0x5189, 0x93, 0xA9, 0x97, 0x0F, 0x39, 0x75, 0xAD, 0x99);
constexpr CLSID CLSID_CTqDataStream = TQCG_GUID(0xDC849311, 0x935E, 0x5140, 0xBA, 0x0D, 0x66, 0x5D, 0x0F, 0xD4, 0x8F, 0xBB);
constexpr CLSID CLSID_CTqDataBuffer = TQCG_GUID(0xE3FB2734, 0x331F, 0x57A1, 0xB3, 0x77, 0x93, 0xFA, 0x1D, 0x2C, 0x78, 0x49);
constexpr CLSID CLSID_CTqApplication = TQCG_GUID(0x00A171E6, 0xFD41, 0x5571, 0x98, 0x6E, 0x35, 0x75, 0xFD, 0xE4, 0xD2, 0xF7);
constexpr CLSID CLSID_CTqTableEnum = TQCG_GUID(0x68721054, 0xB0D6, 0x505E, 0x9C, 0x60, 0x94, 0xA0, 0x71, 0xA9, 0xC4, 0xF3);
constexpr CLSID CLSID_CTqRecordEnum = TQCG_GUID(0xF152BB5A, 0x267D, 0x54D6, 0xAA, 0xC0, 0xA8, 0x3C, 0x19, 0x89, 0xBA, 0x56);
constexpr CLSID CLSID_Impl_ITqDataStreamEvents = TQCG_GUID(0x4BE7825F, 0x71BE, 0x5CEA, 0x8C, 0x77, 0x44, 0x3C, 0xE5, 0xCF, 0x01, 0x44);
}  // namespace TqClientGate
