// Mailslots, the stand-in for Windows mailslots: a named queue of whole short messages that
// one server reads (with a time-out) and any process of the same user writes to.
//
// A mailslot named N is a Unix-domain datagram socket bound to /dev/shm/mailslot_N, mode 0600
// (the socket file's mode decides who may send). Datagrams keep the message boundaries; a
// message longer than the reader's buffer is cut and reported with its full length. Mailslot
// names are 1 to 80 letters, digits, '_', '-' and '.', so that no name can point elsewhere in
// the file system; other names give EINVAL.
//
// Every message carries the process id of its writer as the kernel saw it (the socket's
// peer credentials), which a writer cannot set to another process's id: the reader may use it
// to tell which process asked for something.
//
// A server that died leaves its socket file behind; the next server of that name finds nobody
// bound to it and takes the name over (when the file is this user's). A live server keeps its
// name: a second one gets EEXIST.
//
// A Mailslot or MailslotWriter value belongs to its caller; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct Mailslot {
  int fd = -1;
  std::string path;
};

struct MailslotWriter {
  int fd = -1;
};

bool isValidMailslotName(const char* name);

// Creates the server side. Returns 0 or an errno value (EEXIST: a live server has the name).
int mailslotCreate(const char* name, Mailslot* out);
// Reads the next message into buffer. 0: *received is the message's full length (more than
// size when it was cut); *senderPid (when given) the writer's process id, 0 when the kernel
// gave none. ETIMEDOUT when none came within timeoutMs (0xFFFFFFFF: no limit).
int mailslotRead(Mailslot* slot, void* buffer, size_t size, size_t* received, uint32_t timeoutMs,
                 uint32_t* senderPid = nullptr);
// Closes the socket and removes the name.
void mailslotClose(Mailslot* slot);

// Opens a mailslot for writing. ENOENT / ECONNREFUSED: no server of that name; EACCES: the name
// belongs to another user. Returns 0 or an errno value.
int mailslotOpen(const char* name, MailslotWriter* out);
// Writes one message, waiting up to timeoutMs while the server's queue is full. 0: *written
// holds the bytes sent (all of them: datagrams go whole or not at all).
int mailslotWrite(MailslotWriter* writer, const void* data, size_t size, size_t* written,
                  uint32_t timeoutMs);
void mailslotCloseWriter(MailslotWriter* writer);

}  // namespace platform
