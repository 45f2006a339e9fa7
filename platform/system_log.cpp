/*
 * Maps the entry type to a syslog priority, then, under one mutex shared by all callers, sets the
 * source as the syslog identity, writes the entry and closes the log, so concurrent reports cannot
 * mix identities.
 */
#include "platform/system_log.h"

#include <syslog.h>

#include <mutex>

namespace platform {

bool systemLogReport(const char* source, SystemLogType type, const char* category,
                     const char* message) {
  static std::mutex lock;
  // Information, and any other type, logs at LOG_INFO.
  int priority = LOG_INFO;
  if (type == SystemLogType::kWarning) priority = LOG_WARNING;
  if (type == SystemLogType::kError) priority = LOG_ERR;
  const char* text = message ? message : "";
  std::lock_guard<std::mutex> guard(lock);
  openlog(source ? source : "", LOG_PID | LOG_NDELAY, LOG_USER);
  // The texts are data, never a format.
  if (category && *category)
    syslog(priority, "%s: %s", category, text);
  else
    syslog(priority, "%s", text);
  closelog();
  return true;
}

}  // namespace platform
