// The host slots that belong to the LLMsg dispatch tables, the link notification manager and
// the login and logout calls. Until those objects are wired into the host, the entries refuse
// their work: a message is not processed (COMMON:INTERNAL_ERROR), a range is not registered
// (COMMON:NOT_IMPLEMENTED), handlers and logins are not taken.
#include <cstring>

#include "router/core/host/module.h"

namespace module {

TqErr CModule::ProcessLLMsgBuffer(IBytesWLenPriority*, IMsgConnection*) {
  return TQERR_COMMON_INTERNAL_ERROR;
}

TqErr CModule::ProcessLLMsgRaw(uint32_t, const void*, uint32_t, IMsgConnection*, uint32_t) {
  return TQERR_COMMON_INTERNAL_ERROR;
}

TqErr CModule::ProcessLLMsg(const LLMsgHeader*, const void*, IMsgConnection*) {
  return TQERR_COMMON_INTERNAL_ERROR;
}

TqErr CModule::AddBufferTypeProc(uint32_t from, uint32_t to, ILLMsgTypeProc* proc) {
  if (!proc || to < from) return TQERR_COMMON_WRONG_ARGUMENTS;
  return TQERR_COMMON_NOT_IMPLEMENTED;
}

TqErr CModule::AddTypeProc(uint32_t from, uint32_t to, ILLMsgTypeProc* proc) {
  if (!proc || to < from) return TQERR_COMMON_WRONG_ARGUMENTS;
  return TQERR_COMMON_NOT_IMPLEMENTED;
}

void CModule::AddStackProc(ILLMsgStackProc* proc) {
  if (!proc) {
    TQLOG_GATED(TqLogWarningEx, "datadisp", "Zero LLMsg stack processor skipped");
    return;
  }
  stack_.push_back(proc);
}

void CModule::AddLinkNotifHandler(ILinkNotifHandler*) {}

void CModule::RemoveLinkNotifHandler(ILinkNotifHandler*) {}

void CModule::LoginInDedicatedThread(ILoginCallback*, IBytesWLen*) {}

void CModule::LogoutInDedicatedThread(ILogoutCallback*) {}

char* CModule::LLMsgToText(const LLMsgHeader*, const void*, char* text, uint32_t size) {
  if (text && size) text[0] = 0;
  return text;
}

char* CModule::LLMsgHeaderToText(const LLMsgHeader*, const void*, char* text, uint32_t size) {
  if (text && size) text[0] = 0;
  return text;
}

}  // namespace module
