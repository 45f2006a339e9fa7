// CIPList: a text list of IPv4 addresses with optional masks, and the question whether an
// address matches one of them (the router's black list of TCP callers).
//
// Text: entries separated by ';' or blanks; an entry is a dotted address (inet_addr forms),
// optionally '/' and a mask, either a bit count 0..32 or a dotted mask of contiguous leading
// ones. "10.0.0.0/8; 192.168.1.5" is two entries. An address alone has the mask
// 255.255.255.255; 255.255.255.255 itself is refused as an address.
//
// Parse results and their reason texts (offset of the offending token, up to 20 characters
// of the text from there): 0 "Parsed ok", 1 "Invalid IP at %d (%.20s)", 2 "Invalid mask at
// %d (%.20s)", 3 "Invalid symbol at %d (%.20s)", 4 "Syntax error at %d (%.20s)". Parsing stops
// at the first error; the entries before it stay.
//
// Not locked: filled once at start-up, then only read.
#pragma once

#include <cstdint>
#include <vector>

class CIPList {
 public:
  enum Result { kOk = 0, kInvalidIP = 1, kInvalidMask = 2, kInvalidSymbol = 3, kSyntaxError = 4 };

  CIPList() = default;
  virtual ~CIPList() = default;

  virtual int Parse(const char* text);
  // The reason text of the last result in buffer (at most 2047 characters and the NUL; the
  // buffer holds 2048 bytes); null buffer -> null.
  const char* GetReason(char* buffer) const;
  // The address in network byte order.
  bool Matches(uint32_t address) const;

  struct Entry {
    uint32_t address;  // network byte order
    uint32_t mask;     // network byte order
  };
  const std::vector<Entry>& Entries() const { return entries_; }

 protected:
  enum Token { kNumber = 256, kDotted = 257, kSemicolon = 258, kSlash = 259, kEnd = 260, kOther = 261 };
  virtual int NextToken();

 private:
  int parseEntry();

  std::vector<Entry> entries_;
  const char* text_ = nullptr;        // the text being parsed
  const char* cursor_ = nullptr;
  const char* tokenStart_ = nullptr;  // start of the current token
  int result_ = kOk;
  int token_ = kEnd;                  // kind of the current token
  uint64_t number_ = 0;               // value of a kNumber token (saturated)
  char dotted_[1024] = {};            // text of a kDotted token
};
