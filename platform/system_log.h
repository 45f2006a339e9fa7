// The system's event log, the stand-in for the Windows event log: entries go to syslog(3),
// facility user, identified by the event source name.
//
// Any thread may report; reports are serialised because syslog's identity is process-wide.
#pragma once

namespace platform {

enum class SystemLogType { kInformation, kWarning, kError };

// Reports one entry: the category (null or "" for none) and the message. The entry reads
// "category: message", or the message alone without a category. The process's own syslog
// identity is not kept: the source name is set for the report and the connection closed again.
// Returns true when the entry could be handed to the system log.
bool systemLogReport(const char* source, SystemLogType type, const char* category,
                     const char* message);

}  // namespace platform
