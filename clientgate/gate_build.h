// What differs between the two builds of the gate, chosen by TQCG_FREE_THREADED (1: the
// free-threaded libTqClientGateMTA.so, 0: the apartment libTqClientGate.so). Everything else is
// the same source.
#pragma once

#include "TqClientGate.h"

#ifndef TQCG_FREE_THREADED
#error "TQCG_FREE_THREADED must be set to 0 or 1"
#endif

#if TQCG_FREE_THREADED
#define TQCG_LIBRARY "TqClientGateMTA"
#define TQCG_SUFFIX "MTA"
#define TQCG_THREADING_MODEL "free"
namespace tqcg {
namespace ids = ::TqClientGateMTA;
constexpr bool kFreeThreaded = true;
}  // namespace tqcg
#else
#define TQCG_LIBRARY "TqClientGate"
#define TQCG_SUFFIX ""
#define TQCG_THREADING_MODEL "apartment"
namespace tqcg {
namespace ids = ::TqClientGate;
constexpr bool kFreeThreaded = false;
}  // namespace tqcg
#endif

// The type library's description and the forms of a class's names ("Connection" is a class word).
#define TQCG_LIBRARY_DESCRIPTION TQCG_LIBRARY " 1.0 Type Library"
#define TQCG_COCLASS_HELP(word) "Tq" word TQCG_SUFFIX " Class"
#define TQCG_PROGID(word) TQCG_LIBRARY ".Tq" word TQCG_SUFFIX ".1"
#define TQCG_PROGID_INDEPENDENT(word) TQCG_LIBRARY ".Tq" word TQCG_SUFFIX
