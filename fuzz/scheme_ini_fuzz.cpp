// Scheme INI loader over arbitrary text: the text is read as INI sections ("[name]" lines and
// "key=value" lines) into a static text table, scheme "S" is loaded from it, and every section
// is also read as a recordset layout. A scheme that loads is saved as rows and loaded again,
// and the scheme loaded back must save as the same rows.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TqSys.h"

namespace {

struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> lines;
};

std::vector<Section> parseIni(const std::string& text) {
  std::vector<Section> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      out.push_back({line.substr(1, line.size() - 2), {}});
    } else if (!out.empty() && !line.empty()) {
      size_t eq = line.find('=');
      out.back().lines.emplace_back(line.substr(0, eq),
                                    eq == std::string::npos ? "" : line.substr(eq + 1));
    }
  }
  return out;
}

// The static table over sections; pairs and sections stay owned by the caller's vectors.
struct Table {
  std::vector<std::vector<SchemeTextPair>> pairs;
  std::vector<SchemeTextSection> sections;
  explicit Table(const std::vector<Section>& src) {
    for (const Section& s : src) {
      pairs.emplace_back();
      for (const auto& l : s.lines) pairs.back().push_back({l.first.c_str(), l.second.c_str()});
      pairs.back().push_back({nullptr, nullptr});
    }
    for (size_t i = 0; i < src.size(); ++i)
      sections.push_back({src[i].name.c_str(), pairs[i].data()});
    sections.push_back({nullptr, nullptr});
  }
};

struct Rows {
  std::vector<Section> sections;
  static TqErr Add(uintptr_t user, uint32_t, const char* section, const char* key,
                   const char* value) {
    auto* rows = reinterpret_cast<Rows*>(user);
    Section* found = nullptr;
    for (Section& s : rows->sections)
      if (s.name == section) found = &s;
    if (!found) {
      rows->sections.push_back({section, {}});
      found = &rows->sections.back();
    }
    found->lines.emplace_back(key, value);
    return 0;
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Section> sections =
      parseIni(std::string(reinterpret_cast<const char*>(data), size));
  Table table(sections);
  const SchemeTextSection* first = table.sections.data();

  for (const Section& s : sections) {
    TqDBTableScheme* layout = IntCreateTableScheme(s.name.c_str(), 0);
    if (!layout) continue;
    for (const auto& l : s.lines) IntAddTextCbk(nullptr, l.first.c_str(), l.second.c_str(), layout);
    char buf[256];
    size_t n = sizeof buf;
    TqDBGetRecordsetCreationSQL(layout, buf, &n, nullptr);
    TqSchemeFreeTableScheme(layout);
  }

  TqDBScheme* scheme = nullptr;
  if (TqSchemeCreateSchemeFromStruct(&scheme, &first, "S") != TQERR_OK) {
    if (scheme) std::abort();
    return 0;
  }
  Rows rows;
  if (CbkSaveToDb(scheme, reinterpret_cast<uintptr_t>(&rows), Rows::Add) != TQERR_OK) std::abort();
  Table saved(rows.sections);
  const SchemeTextSection* savedFirst = saved.sections.data();
  // The rows are the INI form again. Not every part of a scheme travels in them (the life
  // number, column defaults, names with commas), so the scheme loaded back from the rows is
  // not the first one; but it must give exactly the same rows again.
  // Nor does a scheme that lists one table or view name twice (names compare without regard
  // to case, as sections do): both items read the same section, so each round doubles it.
  bool unsavable = false;
  for (const Section& s : sections) unsavable = unsavable || s.name.find(',') != std::string::npos;
  for (const Section& s : rows.sections) {
    if (lower(s.name).rfind("dbscheme:", 0) != 0) continue;
    std::vector<std::string> items;
    for (const auto& l : s.lines) {
      const std::string key = lower(l.first);
      if (key != "table" && key != "view") continue;
      const std::string name = lower(l.second);
      for (const std::string& seen : items) unsavable = unsavable || seen == name;
      items.push_back(name);
    }
  }
  TqDBScheme* back = nullptr;
  TqErr backErr = TqSchemeCreateSchemeFromStruct(&back, &savedFirst, "S");
  if (unsavable) {
    TqSchemeFreeScheme(back);
    TqSchemeFreeScheme(scheme);
    return 0;
  }
  if (backErr != TQERR_OK || back == nullptr) std::abort();
  Rows again;
  if (CbkSaveToDb(back, reinterpret_cast<uintptr_t>(&again), Rows::Add) != TQERR_OK) std::abort();
  if (again.sections.size() != rows.sections.size()) std::abort();
  for (size_t i = 0; i < rows.sections.size(); ++i)
    if (again.sections[i].name != rows.sections[i].name ||
        again.sections[i].lines != rows.sections[i].lines)
      std::abort();
  TqSchemeFreeScheme(back);
  TqSchemeFreeScheme(scheme);
  return 0;
}
