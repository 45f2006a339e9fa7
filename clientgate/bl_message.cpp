#include "clientgate/bl_message.h"

#include "clientgate/application.h"
#include "clientgate/gate_types.h"

namespace tqcg {
namespace {

HRESULT wrongArguments() {
  return reportGateErrorCode(ids::CLSID_CTqBLMessage, TQERR_COMMON_WRONG_ARGUMENTS, ITqBLMessage::iid);
}

}  // namespace

const tqauto::TypeDesc* blMessageClassType() { return findType("CTqBLMessage"); }

CTqBLMessage::~CTqBLMessage() {
  if (message_) TqMsgFreeMessage(message_);
  if (referenced_) CTqApplication::SinkRelease("CTqBLMessage");
}

HRESULT CTqBLMessage::FinalConstruct() { return CTqApplication::StartUp("CTqBLMessage", &referenced_); }

void CTqBLMessage::FinalRelease() {
  if (referenced_) {
    referenced_ = false;
    CTqApplication::SinkRelease("CTqBLMessage");
  }
}

void CTqBLMessage::InitFromReceived(TqMessage* message) {
  if (message_) TqMsgFreeMessage(message_);
  message_ = message;
}

HRESULT CTqBLMessage::get_Name(BSTR* pVal) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return guard.hr;
  if (!pVal) return wrongArguments();
  return bstrFromText(name_, pVal, ids::CLSID_CTqBLMessage, ITqBLMessage::iid);
}

HRESULT CTqBLMessage::get_Id(ULONG* pVal) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return guard.hr;
  if (!pVal) return wrongArguments();
  *pVal = 0;
  return S_OK;
}

HRESULT CTqBLMessage::get_Version(BSTR* pVal) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return guard.hr;
  if (!pVal) return wrongArguments();
  return bstrFromText(version_, pVal, ids::CLSID_CTqBLMessage, ITqBLMessage::iid);
}

HRESULT CTqBLMessage::get_DestAddr(BSTR* pVal) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return guard.hr;
  if (!pVal) return wrongArguments();
  return bstrFromText(destAddr_, pVal, ids::CLSID_CTqBLMessage, ITqBLMessage::iid);
}

HRESULT CTqBLMessage::put_DestAddr(BSTR newVal) {
  auto guard = lockMethod();
  if (FAILED(guard.hr)) return guard.hr;
  std::string text;
  HRESULT hr = textFromBstr(newVal, &text, ids::CLSID_CTqBLMessage, ITqBLMessage::iid);
  if (FAILED(hr)) return hr;
  destAddr_ = std::move(text);
  return S_OK;
}

// Not built yet: field access, sending and posting.
HRESULT CTqBLMessage::get_Field(BSTR, VARIANT*) { return E_NOTIMPL; }
HRESULT CTqBLMessage::put_Field(BSTR, VARIANT) { return E_NOTIMPL; }
HRESULT CTqBLMessage::Send(ITqConnection*, ULONG, ITqBLMessage**) { return E_NOTIMPL; }
HRESULT CTqBLMessage::Post(ITqConnection*) { return E_NOTIMPL; }
HRESULT CTqBLMessage::SendAsync(ITqConnection*, ULONG, IDispatch*) { return E_NOTIMPL; }
HRESULT CTqBLMessage::SendAsync2(ITqConnection*, ULONG, IDispatch*, LONGLONG) { return E_NOTIMPL; }
HRESULT CTqBLMessage::get_FieldAsLONGLONG(BSTR, LONGLONG*) { return E_NOTIMPL; }

}  // namespace tqcg
