// Named events, the stand-in for named Windows events: auto-reset and manual-reset events that
// processes of one user share by name, waited on alone, several at once, or beside sockets and
// other descriptors with poll/epoll.
//
// An event named N (named as shared memory is, see shared_memory.h) is two objects side by
// side in /dev/shm, both created exclusively with mode 0600:
//
//   /dev/shm/N       the state, 16 bytes of shared memory, native u32 words:
//                      offset 0  magic      0x76457154, written by the creator
//                      offset 4  flags      bit 0: manual reset
//                      offset 8  signalled  0 or 1
//                      offset 12 waiters    threads (of all processes) inside a wait: bits
//                                           0-15 count those that poll the FIFO, bits 16-31
//                                           those asleep on the signalled word (a futex)
//   /dev/shm/N.fifo  the notification FIFO, opened read-write and non-blocking by every
//                    user of the event; its descriptor is what poll/epoll watch
//
//   set   signalled := 1 (exchange). Auto-reset: when it was 0, wake the futex sleepers if
//         there are any and write one byte into the FIFO if a poller waits; when signalled
//         reads 1 already, nothing (not even the exchange). Manual-reset: wake the futex
//         sleepers if any, and always write one byte; nothing resets a manual event, so its
//         FIFO stays readable from then on.
//   wait  (waiting on events alone) waiters += 1 << 16; loop { take the signal (auto-reset:
//         exchange signalled 1 -> 0; manual-reset: look) -> done; sleep on the signalled
//         words, each expected to hold 0 (futex_waitv); } waiters -= 1 << 16.
//         (with descriptors besides, or in an own poll/epoll loop) waiters += 1; loop { take
//         the signal -> done; poll the FIFOs; read every byte out of the FIFO of an auto-reset
//         event that polled readable; } waiters -= 1.
//
// No wake-up is lost: a waiter raises waiters before it looks at signalled, a setter raises
// signalled before it looks at waiters, all four accesses sequentially consistent, so one of
// the two sees the other: either the waiter takes the signal, or the setter wakes it (a futex
// sleeper whose word changed before it slept does not sleep at all). The bytes are drained
// before signalled is looked at again, so a set that raced with the drain shows in
// signalled. A set while nobody waits costs no system call, one with a sleeper one futex
// wake-up, which ends the sleep with nothing to read afterwards. Stray bytes (two sets, one
// take) cost one spurious wake-up, after which the waiter looks again and waits on. Two
// waiters of one auto-reset event both wake; one takes it.
//
// The state is writable by the other user of the event, so nothing read from it is trusted
// beyond the wake-up it stands for: a peer that scribbles on it can only delay its own
// wake-ups or cause spurious ones. A waiter that must also answer to a party of its own (a
// stop) waits beside a flag in its own memory (waitForEventsOrFlag).
//
// A name stays until it is unlinked; views and descriptors stay valid after that. Any thread
// may use any function; a NamedEvent value belongs to its caller.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "platform/wait_result.h"

namespace platform {

struct NamedEvent {
  int fd = -1;               // the FIFO
  uint32_t* state = nullptr; // the four state words (mapped)
  bool manualReset = false;
};

// Creates both objects; the name must be new: *existed is set (result EEXIST) when either
// object exists already (nothing is left behind then). Returns 0 or an errno value.
int namedEventCreate(const char* name, bool manualReset, bool initiallySet, NamedEvent* out,
                     bool* existed);
// Opens the event another process of this user created. EPERM: an object is not of this
// user or of the wrong kind; EINVAL: the state is not an event's. Returns 0 or an errno value.
int namedEventOpen(const char* name, NamedEvent* out);
// Returns 0 or an errno value.
int namedEventSet(NamedEvent* event);
// Whether the event reads signalled now; takes nothing (a load of the state word, no system
// call). Meant for manual-reset events, which stay set once set.
bool namedEventIsSet(const NamedEvent* event);
// Releases this process's handle; the objects stay while named or in use elsewhere.
void namedEventClose(NamedEvent* event);
// Removes both names. Returns 0, or the errno of the first name that could not be removed.
int namedEventUnlink(const char* name);

// Waits until one of the events is signalled (and takes an auto-reset one's signal), or one of
// the extra descriptors has one of its requested events (revents are filled), or timeoutMs
// passed (kWaitInfinite: no limit; 0: only look). Returns the index of the event, count + j
// for extra descriptor j, kWaitTimeout or kWaitFailed. Signalled events win over descriptors,
// lower indexes over higher ones.
int waitForEvents(NamedEvent* const* events, size_t count, uint32_t timeoutMs,
                  struct pollfd* extra = nullptr, size_t extraCount = 0);

// As waitForEvents, with extra descriptors watched for reading (at most 8): the index of the
// event, count + j for descriptor j, kWaitTimeout or kWaitFailed.
int waitForEventsOrReadable(NamedEvent* const* events, size_t count, uint32_t timeoutMs,
                            const int* fds, size_t fdCount);

// As waitForEvents for events alone (at most 16), beside a flag of the caller's in its own
// memory: returns count once *flag reads non-zero. raiseWaitFlag sets the flag and wakes every
// such wait on it. A flag lets a thread be stopped however the events' peer has written into
// their state.
int waitForEventsOrFlag(NamedEvent* const* events, size_t count, uint32_t* flag,
                        uint32_t timeoutMs);
void raiseWaitFlag(uint32_t* flag);

// For waiting in an own poll/epoll loop: BeginWait once before the descriptor goes into the
// loop, then Take once before the first poll and after every time the descriptor polls
// readable; true means the event was signalled (an auto-reset one's signal is taken). EndWait
// when the loop stops watching it.
int namedEventDescriptor(const NamedEvent* event);
void namedEventBeginWait(NamedEvent* event);
bool namedEventTake(NamedEvent* event);
void namedEventEndWait(NamedEvent* event);

}  // namespace platform
