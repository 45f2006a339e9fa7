// CTqTableEnum: the names of a scheme's tables as BSTR values, for the _NewEnum of a table set
// and of a data buffer. Init copies the names at that moment: later changes of the scheme (or a
// table set loading another one) do not reach an enumerator already made. An enumerator whose
// Init never succeeded is an empty enumeration.
//
// IEnumVARIANT with the collection rules: Next answers S_FALSE with the count fetched when fewer
// names remain, Skip answers S_OK also when it stops at the end, Clone E_NOTIMPL.
//
// Threads: in the free-threaded build Next, Skip and Reset take the owner-thread word (a second
// thread is refused with 0x8004001D while the first is inside). The apartment build has no guard.
#pragma once

#include <string>
#include <vector>

#include "TqClientGate.h"
#include "TqSys.h"
#include "clientgate/gate_conventions.h"
#include "platform/automation/object_layer.h"

namespace tqcg {

class CTqTableEnum : public tqauto::ObjectRoot<CTqTableEnum, OwnerWordPolicy>,
                     public IEnumVARIANT,
                     public tqauto::SupportErrorInfoImpl<IEnumVARIANT> {
 public:
  using Interfaces = tqauto::InterfaceList<IEnumVARIANT, ISupportErrorInfo>;

  CTqTableEnum() = default;
  ~CTqTableEnum();
  HRESULT FinalConstruct();

  HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumVARIANT** ppEnum) override;

  // Fills the names from the scheme's tables in scheme order (views are not tables): S_OK, or
  // the HRESULT of the first failing step, the earlier list and cursor kept.
  HRESULT Init(TqDBScheme* scheme);

 private:
  std::vector<std::u16string> names_;  // touched by the owner of the guard only
  size_t cursor_ = 0;
  bool referenced_ = false;  // holds a reference on the application singleton
};

}  // namespace tqcg
