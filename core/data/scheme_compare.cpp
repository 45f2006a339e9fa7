// Scheme comparison (equality under flags, the subset test that builds the matching part of
// the larger scheme), the log dumps of schemes and the live-object report.
#include <cstring>
#include <string>

#include "core/data/scheme_objects.h"

namespace NS_TqSysScheme {
namespace {

// Compares name, type text, size and scale only. Source and default are ignored, so fields from
// "src.p" and "x.q" compare equal.
bool sameField(const TqDBField* a, const TqDBField* b) {
  return std::strcmp(a->name, b->name) == 0 && std::strcmp(a->type, b->type) == 0 &&
         a->size == b->size && a->scale == b->scale;
}

// The index name is never compared. The table name, unique flag, and each field's name and desc
// must match position by position.
bool sameIndex(const TqDBIndex* a, const TqDBIndex* b) {
  if (std::strcmp(a->tableName, b->tableName) != 0 || a->unique != b->unique ||
      a->fields.size() != b->fields.size())
    return false;
  for (size_t k = 0; k < a->fields.size(); ++k) {
    if (std::strcmp(a->fields[k].name, b->fields[k].name) != 0 ||
        a->fields[k].desc != b->fields[k].desc)
      return false;
  }
  return true;
}

// Compares item name and fields positionally; kind, primary table and primary key are never looked
// at. Indexes count only under TQSCHEME_EQ_INDEXES or TQSCHEME_EQ_ALL, and custom pairs only under
// TQSCHEME_EQ_CUSTOM or TQSCHEME_EQ_ALL.
bool sameItem(const TqDBTableScheme* a, const TqDBTableScheme* b, uint32_t flags) {
  if (std::strcmp(a->name, b->name) != 0 || a->fields.size() != b->fields.size()) return false;
  for (size_t i = 0; i < a->fields.size(); ++i)
    if (!sameField(a->fields[i], b->fields[i])) return false;
  if (flags & (TQSCHEME_EQ_INDEXES | TQSCHEME_EQ_ALL)) {
    if (a->indexes.size() != b->indexes.size()) return false;
    for (size_t i = 0; i < a->indexes.size(); ++i)
      if (!sameIndex(a->indexes[i], b->indexes[i])) return false;
  }
  if (flags & (TQSCHEME_EQ_CUSTOM | TQSCHEME_EQ_ALL)) {
    if (a->custom != b->custom) return false;  // pairwise in map order, key and value
  }
  return true;
}

// The first field of server equal to wanted in name, type text, size and scale, or null.
const TqDBField* findServerField(const TqDBTableScheme* server, const TqDBField* wanted) {
  // Takes fields in the server's order, so the first equal one wins.
  for (const TqDBField* f : server->fields)
    if (sameField(f, wanted)) return f;
  return nullptr;
}

// The server item's part that the client item uses, or null when the server item lacks one
// of its fields (logged) or memory runs out.
TqDBTableScheme* matchItem(const TqDBTableScheme* server, const TqDBTableScheme* client) {
  // Checks every wanted field before creating anything, so a missing field logs and returns with
  // nothing built to release.
  for (const TqDBField* wanted : client->fields) {
    if (!findServerField(server, wanted)) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Field '%s' not  not found in table '%s'",
                  wanted->name, server->name);
      return nullptr;
    }
  }
  // The part takes its name and kind from the server item. Only fields are copied into it, so its
  // indexes and custom pairs stay empty.
  TqDBTableScheme* part = IntCreateTableScheme(server->name, server->kind);
  if (!part) return nullptr;
  for (const TqDBField* wanted : client->fields) {
    // The first pass guarantees a match here. The copy keeps the server field's source and
    // default.
    TqDBField* copy = TqDBField::CopyOf(*findServerField(server, wanted));
    if (!copy) {
      part->Release();
      return nullptr;
    }
    try {
      part->AddField(copy);
    } catch (...) {
      copy->Release();
      part->Release();
      return nullptr;
    }
    // Drops this function's reference to the copy. The part keeps the field through AddField, as
    // the open-field counts in the tests confirm.
    copy->Release();
  }
  return part;
}

// Kind 1 prints "Table" and kind 2 prints "View"; any other kind logs an error and nothing else.
// "%*c" pads one space to the indent width, so indent 0 still prints one space and indent 2 prints
// two.
void dumpItem(const TqDBTableScheme* item, int indent) {
  if (item->kind == 1) {
    TQLOG_GATED(TqLogInfoEx, kLogCategory, "%*cTable %s (primary %s, key %s):", indent, ' ',
                item->name, item->primaryTable, item->primaryKey);
  } else if (item->kind == 2) {
    TQLOG_GATED(TqLogInfoEx, kLogCategory, "%*cView %s (primary %s, key %s):", indent, ' ',
                item->name, item->primaryTable, item->primaryKey);
  } else {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Wrong item type %s", item->name);
    return;
  }
  const int inner = indent + 2;
  for (const TqDBField* f : item->fields) {
    // The size is cast to int and printed with the scale as "%d.%d", so u4 shows 4.0 and d16.5
    // shows 16.5.
    TQLOG_GATED(TqLogInfoEx, kLogCategory, "%*cfield %s[%s, %d.%d]<-\"%s.%s\" default \"%s\"",
                inner, ' ', f->name, f->type, static_cast<int>(f->size), f->scale, f->sourceTable,
                f->sourceField, f->defValue);
  }
  for (const TqDBIndex* index : item->indexes) {
    std::string list;
    for (const IndexFieldInfo& f : index->fields) {
      list += f.name;
      // Every field name is followed by " asc " or " desc ", so the list always ends in a space.
      list += f.desc ? " desc " : " asc ";
    }
    TQLOG_GATED(TqLogInfoEx, kLogCategory, "%*cindex %s %s %s %s", inner, ' ', index->name,
                index->tableName, index->unique ? "unique" : "", list.c_str());
  }
  for (const auto& entry : item->custom) {
    TQLOG_GATED(TqLogInfoEx, kLogCategory, "%*ccustom field %s %s", inner, ' ',
                entry.first.c_str(), entry.second.c_str());
  }
}

}  // namespace
}  // namespace NS_TqSysScheme

using namespace NS_TqSysScheme;

extern "C" TQSYS_API int32_t TqSchemeEqualSchemesEx(TqDBScheme* a, TqDBScheme* b,
                                                    uint32_t flags) {
  // Two nulls are equal; a single null is not.
  if (!a || !b) return a == b ? 1 : 0;
  if (std::strcmp(a->name, b->name) != 0) return 0;
  // Life numbers must match unless TQSCHEME_EQ_NO_LIFENUM is set.
  if (!(flags & TQSCHEME_EQ_NO_LIFENUM) && a->LifeNum() != b->LifeNum()) return 0;
  if (a->items.size() != b->items.size()) return 0;
  // Items are compared by position, so the same items in another order are unequal.
  for (size_t i = 0; i < a->items.size(); ++i)
    if (!sameItem(a->items[i], b->items[i], flags)) return 0;
  return 1;
}

extern "C" TQSYS_API int32_t TqSchemeEqualSchemes(TqDBScheme* a, TqDBScheme* b) {
  return TqSchemeEqualSchemesEx(a, b, 0);
}

// C++ linkage: the symbol encodes the signature.
TQSYS_API int TqDBIsSchemeSubset(TqDBScheme* server, TqDBScheme* client, TqDBScheme** out) {
  if (!server || !client) return 2;
  if (std::strcmp(server->name, client->name) != 0) {
    TQLOG_GATED(TqLogErrorEx, kLogCategory, "Scheme names are different: '%s' vs '%s'",
                server->name, client->name);
    return 0;
  }
  TqDBScheme* result = IntCreateScheme(server->name);
  if (!result) return 0;
  for (const TqDBTableScheme* wanted : client->items) {
    TqDBTableScheme* part = nullptr;
    for (const TqDBTableScheme* candidate : server->items) {
      if (std::strcmp(candidate->name, wanted->name) != 0) continue;
      // A failing candidate logs its missing field even when a later candidate with the same name
      // matches.
      if ((part = matchItem(candidate, wanted)) != nullptr) break;
    }
    if (!part) {
      TQLOG_GATED(TqLogErrorEx, kLogCategory, "Table '%s' not found in server scheme '%s'",
                  wanted->name, server->name);
      result->Release();
      return 0;
    }
    TqErr err;
    try {
      err = result->AddItem(part);
    } catch (...) {
      err = TQERR_COMMON_NO_MEMORY;
    }
    // The part is released whether or not AddItem succeeded; on success the result keeps it.
    part->Release();
    if (err != TQERR_OK) {
      result->Release();
      return 0;
    }
  }
  // out gets its own handle before this function's reference is dropped. With out null, the scheme
  // is built only to decide the answer.
  if (out) TqDBMakeNewPtrScheme(result, out);
  result->Release();
  return 1;
}

extern "C" TQSYS_API void CheckOpenedSchemeHandles(void) {
  // Each counter is read separately without ordering, so under concurrent use the three values
  // need not come from one instant.
  TQLOG_GATED(TqLogInfoEx, kLogCategory,
              "Opened db handles %d, opened table handles %d, opened fld handles %d",
              static_cast<int>(g_openSchemes.load(std::memory_order_relaxed)),
              static_cast<int>(g_openTables.load(std::memory_order_relaxed)),
              static_cast<int>(g_openFields.load(std::memory_order_relaxed)));
}

extern "C" TQSYS_API void DumpScheme(TqDBScheme* scheme) {
  if (!scheme) return;
  TQLOG_GATED(TqLogInfoEx, kLogCategory, "---Scheme '%s'", scheme->name);
  for (const TqDBTableScheme* item : scheme->items) dumpItem(item, 2);
  // The life number is printed as a signed int, so values above INT32_MAX show as negative.
  TQLOG_GATED(TqLogInfoEx, kLogCategory, "Lifenumber %d", static_cast<int>(scheme->LifeNum()));
  TQLOG_GATED(TqLogInfoEx, kLogCategory, "---");
}

extern "C" TQSYS_API void DumpTableScheme(TqDBTableScheme* table) {
  if (table) dumpItem(table, 0);
}
