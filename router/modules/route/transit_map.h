// The transit rules of the routing module: per neighbouring router, which origin nodes may
// reach this router through the link to it. A rule text is a list of items, each an optional
// '!' and a node name (ASCII letters and digits) or '*', separated by ';', spaces or tabs.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace RouterRoute {

struct TransitRule {
  int32_t mode = -1;  // -1 no star, 0 "*" (all unless excluded), 1 "!*" (none unless included)
  std::set<std::string> excluded;
  std::set<std::string> included;
};

class CTransitMap {
 public:
  enum Token : int32_t { kStar = 256, kName = 257, kEnd = 258, kInvalid = 259 };

  void BeginParse(const char* text);
  int32_t NextToken();
  // 0, 1 on an invalid character, 2 on a misplaced item.
  int32_t ParseRule();
  // Finds or creates the node's rule and parses the text into it; false when the text does not
  // parse or the node is null.
  bool AddRule(const char* node, const char* text);
  void RemoveRule(const char* node);
  void Clear() { rules_.clear(); }
  // Whether traffic from origin may pass the link to linkNode; def answers where no rule does.
  bool Check(const char* linkNode, const char* origin, bool def) const;

 private:
  std::map<std::string, TransitRule> rules_;
  int32_t token_ = kEnd;
  TransitRule* rule_ = nullptr;
  TransitRule scratch_;
  char name_[1024] = {};
  const char* pos_ = nullptr;
  const char* tokenStart_ = nullptr;
};

}  // namespace RouterRoute
