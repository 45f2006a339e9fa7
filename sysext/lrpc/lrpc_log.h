// Log lines of the local RPC, category "tqlrpc", each call site with its own trace gate:
// errors, warnings and LRPC_INFO lines are on by default, LRPC_TRACE lines (destructors,
// posting and allocator steps) off.
#pragma once

#include "TqSys.h"

#define LRPC_ERROR(code, ...) TQLOG_GATED(TqLogErrorWithCodeEx, (code), "tqlrpc", __VA_ARGS__)
#define LRPC_WARN(...) TQLOG_GATED(TqLogWarningEx, "tqlrpc", __VA_ARGS__)
#define LRPC_INFO(...) TQLOG_GATED(TqLogInfoEx, "tqlrpc", __VA_ARGS__)
#define LRPC_TRACE(...) TQLOG_GATED0(TqLogInfoEx, "tqlrpc", __VA_ARGS__)
