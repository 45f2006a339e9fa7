/*
 * Turns an IPv4 list text into address and mask entries and tests addresses against them.
 * NextToken splits the text into dotted runs, numbers, ';', '/', end and any other character.
 * Parse skips semicolons and hands each entry to parseEntry, which consumes the address, an
 * optional '/' and mask, and the token after them. tokenStart_ and result_ stay from the last
 * call, so GetReason can report where parsing stopped.
 */
#include "router/core/engine/ip_list.h"

#include <arpa/inet.h>

#include <cstring>

#include "TqSys.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int CIPList::NextToken() {
  while (*cursor_ == ' ' || *cursor_ == '\t') ++cursor_;
  tokenStart_ = cursor_;
  char c = *cursor_;
  if (c == '\0') return token_ = kEnd;
  if (c == ';') {
    ++cursor_;
    return token_ = kSemicolon;
  }
  if (c == '/') {
    ++cursor_;
    return token_ = kSlash;
  }
  if (!isDigit(c)) {
    ++cursor_;
    return token_ = kOther;
  }
  const char* p = cursor_;
  bool dot = false;
  while (isDigit(*p) || *p == '.') dot |= *p++ == '.';
  size_t len = static_cast<size_t>(p - cursor_);
  if (dot) {
    // Longer dotted runs are cut to 1023 characters so dotted_ keeps room for its NUL.
    size_t keep = len < sizeof dotted_ - 1 ? len : sizeof dotted_ - 1;
    std::memcpy(dotted_, cursor_, keep);
    dotted_[keep] = '\0';
    token_ = kDotted;
  } else {
    number_ = 0;
    for (const char* q = cursor_; q < p; ++q) {
      number_ = number_ * 10 + static_cast<uint64_t>(*q - '0');
      if (number_ > 0xFFFFFFFFull) number_ = 0xFFFFFFFFull + 1;  // saturate: far above 32
    }
    token_ = kNumber;
  }
  cursor_ = p;
  return token_;
}

int CIPList::parseEntry() {
  if (token_ == kEnd) return kOk;
  if (token_ != kDotted) return kSyntaxError;
  in_addr_t address = inet_addr(dotted_);
  if (address == INADDR_NONE) return kInvalidIP;
  uint32_t mask = 0xFFFFFFFFu;
  NextToken();
  if (token_ == kSlash) {
    NextToken();
    if (token_ == kNumber) {
      if (number_ > 32) return kInvalidMask;
      uint32_t bits = static_cast<uint32_t>(number_);
      // Zero is handled apart because shifting a 32-bit value by 32 is undefined; 8 gives
      // 0xFFFFFFFF << 24 = 0xFF000000, stored through htonl.
      mask = bits == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - bits));
    } else if (token_ == kDotted) {
      // The all-ones mask is taken by its text, since inet_addr cannot tell it from an error.
      if (std::strcmp(dotted_, "255.255.255.255") != 0) {
        in_addr_t m = inet_addr(dotted_);
        if (m == INADDR_NONE) return kInvalidMask;
        // Contiguous leading ones (0.0.0.0 included): every bit from the lowest set one up.
        uint32_t h = ntohl(m);
        uint32_t lowest = h & (0u - h);
        if (h != 0u - lowest) return kInvalidMask;
        mask = m;
      }
    } else {
      return kSyntaxError;
    }
    NextToken();
  }
  entries_.push_back(Entry{address, mask});
  return kOk;
}

int CIPList::Parse(const char* text) {
  text_ = cursor_ = tokenStart_ = text ? text : "";
  NextToken();
  result_ = kOk;
  while (token_ != kEnd) {
    if (token_ == kOther) return result_ = kInvalidSymbol;
    if (token_ == kSemicolon) {
      NextToken();
      continue;
    }
    int r = parseEntry();
    if (r != kOk) return result_ = r;
  }
  return result_;
}

const char* CIPList::GetReason(char* buffer) const {
  if (!buffer) return nullptr;
  static const char* const kTexts[] = {"Parsed ok", "Invalid IP at %d (%.20s)",
                                       "Invalid mask at %d (%.20s)",
                                       "Invalid symbol at %d (%.20s)", "Syntax error at %d (%.20s)"};
  const char* start = text_ ? text_ : "";
  const char* at = tokenStart_ ? tokenStart_ : start;
  TqSysSNPrintf(buffer, 2048, kTexts[result_], static_cast<int>(at - start), at);
  return buffer;
}

bool CIPList::Matches(uint32_t address) const {
  for (const Entry& e : entries_)
    if ((e.address & e.mask) == (address & e.mask)) return true;
  return false;
}
