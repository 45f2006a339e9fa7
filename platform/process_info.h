// Facts about the running process: its program file, its command line's shape, process and
// thread ids, and absolute paths against the current directory.
//
// All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Full path of the program file; false when it cannot be read.
bool executablePath(std::string* out);

// File name of the program (no directory), from the program file, else from the first
// command-line argument; empty when neither can be had.
std::string programName();

// Number of command-line arguments after the program name; -1 when unknown. The arguments
// themselves are never handed out here: a command line may carry passwords.
int argumentCount();

uint32_t currentProcessId();
// Whether a process with that id exists (a zombie counts; so does one of another user).
bool processExists(uint32_t pid);
// The kernel's id of the calling thread (read once per thread; right in a forked child too).
uint32_t currentThreadId();

// The path made absolute against the current directory, with "." and ".." segments and
// repeated separators resolved as text (the file need not exist; links are not followed).
// False for an empty path or when the current directory cannot be read.
bool fullPath(const char* path, std::string* out);

}  // namespace platform
