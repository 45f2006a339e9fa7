// What the gate library sets up once per process at load (static initialisation in
// gate_module.cpp, in this order; torn down in reverse at unload):
//
//    1  the count of live objects and server locks (DllCanUnloadNow)
//    2  the application lock (guards the application singleton and its reference counting)
//    3  the load guard: the name "TqClientGate" in the process's name table (both builds claim
//       the same name; a second gate library reports "Module has already been loaded" and loads on)
//    4  the module: this build's type-library id, then the 15-bit generator seeded with the
//       time in seconds
//    5  the deferred-call queue, 6 its lock
//    7  the connection mask, 8 the datastream mask
//    9  the blob signature length (9, "TQCG_BLOB"), 10 the blob header length (13)
//   11  the record mask, 12 the table-set mask
//
// A mask is four successive generator values r1..r4 as the 16-bit lanes of a 64-bit word (r1 in
// bits 48-63). GetObjID of a connection, datastream, record or table set is the object's address
// XOR its class's mask.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqSys.h"
#include "platform/rand15.h"
#include "platform/recursive_lock.h"

namespace tqcg {

struct ClassMasks {
  uint64_t connection;
  uint64_t dataStream;
  uint64_t record;
  uint64_t tableSet;
};

// The masks of this process.
const ClassMasks& classMasks();
// One mask from four values of the generator.
uint64_t drawMask(platform::Rand15& random);

// The blob header's lengths (rows 9 and 10).
size_t blobSignatureLength();
size_t blobHeaderLength();

// The application lock (row 2).
platform::RecursiveLock& applicationLock();

// Deferred calls: a datastream posts a call under its MQ connection handle; the connection runs
// the calls of its handle inside its message processing, each taken out of the queue under the
// queue's lock and run outside it (a call may post another). A call that is dropped unrun gets
// its drop function instead (when given), so an argument holding a reference gives it back.
using DeferredFn = void (*)(void* argument);
void postDeferredCall(TQMQ_CONN_HANDLE connection, DeferredFn fn, void* argument, DeferredFn drop = nullptr);
// Runs the calls queued for connection, oldest first, until none is left: a call posted by a
// running call runs in the same pass. Returns how many ran.
size_t runDeferredCalls(TQMQ_CONN_HANDLE connection);
// Forgets the calls of a connection that goes away; returns how many there were.
size_t dropDeferredCalls(TQMQ_CONN_HANDLE connection);

}  // namespace tqcg
