// CTqBLMessageFactory: the message definitions of a client, one scheme named "message" loaded
// from a structure INI file (a section "dbscheme:message" and one "table:message:<name>" per
// message; a table section may add the keys "parserType" and "LocalTimeField"). It makes a
// business message of a definition by name, and gives the messages it made the definitions of
// their replies: the table named after the reply's category and its decimal type ("ORD" and 12:
// "ORD12"). Each message it made holds a reference on it; a later Init changes the definitions
// found from then on, while a message keeps the table and record it was made with.
//
// Threads: every member, FindMessageScheme included (also when a reply arrives inside another
// object's call), runs under the object lock in the free-threaded build (re-entrant: a second
// thread waits). The apartment build has no lock. The factory has no owner-thread word.
#pragma once

#include "TqClientGate.h"
#include "TqSys.h"
#include "clientgate/gate_conventions.h"
#include "clientgate/gate_types.h"
#include "platform/automation/object_layer.h"

namespace tqcg {

const tqauto::TypeDesc* blMessageFactoryClassType();

class CTqBLMessageFactory : public tqauto::ObjectRoot<CTqBLMessageFactory, ObjectLockPolicy>,
                            public tqauto::DispatchImpl<ITqBLMessageFactory>,
                            public tqauto::SupportErrorInfoImpl<ITqBLMessageFactory>,
                            public tqauto::ProvideClassInfo2Impl<&blMessageFactoryClassType> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqBLMessageFactory, ISupportErrorInfo, IProvideClassInfo>;

  ~CTqBLMessageFactory();
  HRESULT FinalConstruct();
  void FinalRelease();

  // signFile is not used.
  HRESULT Init(BSTR structFile, BSTR signFile) override;
  HRESULT CreateMessageByName(BSTR msgName, ITqBLMessage** newMsg) override;
  HRESULT CreateMessageById(ULONG msgId, ITqBLMessage** newMsg) override;

  // The definition of that name with one reference for the caller (TqSchemeFreeTableScheme), or
  // the scheme's code (TQERR_COMMON_WRONG_ARGUMENTS before the first Init, TQERR_DB_NO_SUCH_TABLE).
  TqErr FindMessageScheme(const char* name, TqDBTableScheme** out);

 private:
  HRESULT fail(const char* text, HRESULT hr);

  TqDBScheme* scheme_ = nullptr;  // owned; null until the first Init that worked
  bool referenced_ = false;       // holds a reference on the application singleton
};

}  // namespace tqcg
