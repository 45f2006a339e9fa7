/*
 * Stores one transit rule per link node, parsed from text such as "*;!x" or "a;b", and answers
 * whether an origin may pass through that node. AddRule points rule_ at the node's map entry, then
 * BeginParse, NextToken and ParseRule fill that entry from the text. Check reads the stored rules
 * and falls back to a caller default.
 */
#include "router/modules/route/transit_map.h"

#include <cstring>

namespace RouterRoute {

namespace {
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

void CTransitMap::BeginParse(const char* text) {
  pos_ = text ? text : "";
  // With no target rule set, parsing writes into scratch_ rather than through a null pointer.
  if (!rule_) rule_ = &scratch_;
  rule_->mode = -1;
}

int32_t CTransitMap::NextToken() {
  while (*pos_ == ' ' || *pos_ == '\t') ++pos_;
  tokenStart_ = pos_;
  char c = *pos_;
  if (c == '*') {
    ++pos_;
    return token_ = kStar;
  }
  if (isAlnum(c)) {
    size_t n = 0;
    while (isAlnum(*pos_)) {
      // Overlong names are truncated to the buffer, but the whole name is still consumed.
      if (n < sizeof name_ - 1) name_[n++] = *pos_;
      ++pos_;
    }
    name_[n] = '\0';
    return token_ = kName;
  }
  if (c == '!' || c == ';') {
    ++pos_;
    return token_ = c;
  }
  if (c == '\0') return token_ = kEnd;
  return token_ = kInvalid;
}

int32_t CTransitMap::ParseRule() {
  NextToken();
  while (token_ != kEnd) {
    if (token_ == kInvalid) return 1;
    while (token_ == ';') NextToken();
    if (token_ == kInvalid) return 1;
    if (token_ == kEnd) break;
    bool negated = false;
    if (token_ == '!') {
      negated = true;
      NextToken();
    }
    if (token_ == kName) {
      (negated ? rule_->excluded : rule_->included).insert(name_);
      NextToken();
    } else if (token_ == kStar) {
      // Mode 0 admits every origin except those excluded, mode 1 admits only those included, and
      // -1 defers to Check's default.
      rule_->mode = negated ? 1 : 0;
      NextToken();
    } else {
      // Returns 2 when "!" is followed by ";", "!" or end of text.
      return token_ == kInvalid ? 1 : 2;
    }
  }
  return 0;
}

bool CTransitMap::AddRule(const char* node, const char* text) {
  if (!node) return false;
  // operator[] creates the entry, so a rule that fails to parse stays partly filled in the map.
  rule_ = &rules_[node];
  BeginParse(text);
  bool ok = ParseRule() == 0;
  rule_ = nullptr;
  return ok;
}

void CTransitMap::RemoveRule(const char* node) {
  if (node) rules_.erase(node);
}

bool CTransitMap::Check(const char* linkNode, const char* origin, bool def) const {
  if (!linkNode || !origin) return false;
  if (std::strcmp(linkNode, origin) == 0) return true;
  auto found = rules_.find(linkNode);
  if (found == rules_.end()) return def;
  const TransitRule& rule = found->second;
  // For example, rule "a" with def false gives mode 1, so only origin "a" passes.
  int32_t mode = rule.mode == -1 ? (def ? 0 : 1) : rule.mode;
  if (mode == 0) return rule.excluded.count(origin) == 0;
  return rule.included.count(origin) != 0;
}

}  // namespace RouterRoute
