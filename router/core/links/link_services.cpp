/*
 * Holds the process's ILinkServices pointer in an atomic, so any thread can read it, and reads
 * router INI integers through it.
 */
#include "router/core/links/link_services.h"

#include <atomic>

namespace conn {
namespace {
std::atomic<ILinkServices*> g_services{nullptr};
}  // namespace

void SetLinkServices(ILinkServices* services) { g_services.store(services); }

ILinkServices* LinkServices() { return g_services.load(); }

int32_t RouterIniInt(const char* key, int32_t def) {
  ILinkServices* s = LinkServices();
  // The process INI is used when no services are set or they return no INI.
  CIniImpl* ini = s ? s->GetIni() : TQINI_PROCESS;
  return TqIniCustGetInt(ini ? ini : TQINI_PROCESS, kRouterSection, key, def);
}

}  // namespace conn
