// What the exported log calls share with the trace gates.
#pragma once

#include <cstdarg>

#include "TqSys.h"

namespace NS_TqSysLog {

// Writes one line to a log the way the exported calls do: a checked lookup of the handle
// (0x5003 when unknown), then, with hasCode, the prefix "tqerr <code>=0x<CODE> - '<text>';".
TqErr logWrite(TqLogImpl* handle, int32_t severity, const char* category, bool hasCode,
               TqErr code, const char* format, va_list args);

int32_t systemLogV(int32_t severity, const char* category, int32_t console, const char* format,
                   va_list args);

}  // namespace NS_TqSysLog
