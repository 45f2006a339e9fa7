// The host slots served by the LLMsg dispatch tables, the link notification manager and the
// dedicated login and logout calls, and the few host operations those use (IHostHooks).
#include "router/core/host/module.h"

namespace module {

TqErr CModule::ProcessLLMsgBuffer(IBytesWLenPriority* buffer, IMsgConnection* link) {
  return dispatch_.ProcessLLMsgBuffer(buffer, link);
}

TqErr CModule::ProcessLLMsgRaw(uint32_t type, const void* body, uint32_t size,
                               IMsgConnection* link, uint32_t flags) {
  // A batch rebuilt from fragments is unpacked by the links, as one received whole is.
  TqErr result = 0;
  // The links look first. When ProcessBatch returns true, its result is the answer; otherwise, or
  // with no connection manager, the dispatch tables handle the message.
  if (links_ && links_->ProcessBatch(type, body, size, link, &result)) return result;
  return dispatch_.ProcessLLMsgRaw(type, body, size, link, flags);
}

TqErr CModule::ProcessLLMsg(const LLMsgHeader* header, const void* body, IMsgConnection* link) {
  return dispatch_.ProcessLLMsg(header, body, link);
}

TqErr CModule::AddBufferTypeProc(uint32_t from, uint32_t to, ILLMsgTypeProc* proc) {
  return dispatch_.AddBufferTypeProc(from, to, proc);
}

TqErr CModule::AddTypeProc(uint32_t from, uint32_t to, ILLMsgTypeProc* proc) {
  return dispatch_.AddTypeProc(from, to, proc);
}

void CModule::AddStackProc(ILLMsgStackProc* proc) { dispatch_.AddStackProc(proc); }

void CModule::AddLinkNotifHandler(ILinkNotifHandler* handler) {
  linkNotif_.AddLinkNotifHandler(handler);
}

void CModule::RemoveLinkNotifHandler(ILinkNotifHandler* handler) {
  linkNotif_.RemoveLinkNotifHandler(handler);
}

void CModule::LoginInDedicatedThread(ILoginCallback* callback, IBytesWLen* data) {
  // this is handed over as the host hooks, whose AuthLogin and AuthLogout below make the actual
  // call to the auth service.
  Calls().LoginInDedicatedThread(this, callback, data);
}

void CModule::LogoutInDedicatedThread(ILogoutCallback* callback) {
  Calls().LogoutInDedicatedThread(this, callback);
}

char* CModule::LLMsgToText(const LLMsgHeader* header, const void* body, char* text,
                           uint32_t size) {
  return module::LLMsgToText(header, body, text, size);
}

char* CModule::LLMsgHeaderToText(const LLMsgHeader* header, const void* body, char* text,
                                 uint32_t size) {
  return module::LLMsgHeaderToText(header, body, text, size);
}

TqErr CModule::AuthLogin(IAuthService* auth, const char* authInfo, uint32_t length,
                         ILoginCallback* callback) {
  // With no auth module loaded, the login returns not-initialised instead of calling through null,
  // and logout does nothing.
  return auth ? auth->Login(authInfo, length, callback) : TQERR_COMMON_OBJECT_NOT_INITED;
}

void CModule::AuthLogout(IAuthService* auth, ILogoutCallback* callback) {
  if (auth) auth->Logout(callback);
}

uint32_t CModule::GetLinkKind(IMsgConnection* link) {
  // kind stays kLinkKindUnknown when no router is loaded or the router leaves it unset.
  uint32_t kind = kLinkKindUnknown;
  if (IRouter* router = GetRouter()) router->GetLinkKind(link, &kind);
  return kind;
}

void CModule::PostRouterStatusTo(IMsgConnection* link) {
  // With no user module loaded, no status is posted.
  if (IUser* user = GetUser()) user->PostRouterStatusTo(link);
}

}  // namespace module
