/*
 * Provides two readers of a received replication message behind IReplLLMsg. CReplLLMsg_AsTqMsg
 * looks up fields by name in a TqMessage on every call. CReplLLMsg parses a fast-link body once in
 * Read, then answers its getters from a table of pointers into that body. Neither view copies
 * field data, so the message or body must outlive every pointer a getter returns.
 * handleFastLinkMessage builds a CReplLLMsg on the stack, reads the body, and calls dispatch only
 * when the whole body parsed; the view ends when the function returns.
 */
#include "repl/client/repl_llmsg.h"

#include <cstring>

namespace nm_TqReplClient {

using namespace nm_TqReplWire;

namespace {

// A text value: its NUL must lie inside the value, else the field counts as missing.
TqErr asText(const void* data, size_t size, const char** out) {
  // memchr looks at exactly size bytes. A value such as "N3.srv" stored in 6 bytes without its NUL
  // is therefore refused, never read past its end.
  if (!data || size == 0 || !std::memchr(data, 0, size)) return TQERR_MSG_FIELD_NOT_FOUND;
  *out = static_cast<const char*>(data);
  return 0;
}

}  // namespace

TqErr CReplLLMsg_AsTqMsg::binary(const char* name, const void** data, size_t* size) {
  // Without a message, every named field answers not found.
  if (!msg_) return TQERR_MSG_FIELD_NOT_FOUND;
  return TqMsgGetBinaryField(msg_, name, data, size);
}

TqErr CReplLLMsg_AsTqMsg::text(const char* name, const char** out) {
  const void* data = nullptr;
  size_t size = 0;
  // A lookup error is passed on unchanged; only a found value is checked for its NUL.
  if (TqErr err = binary(name, &data, &size)) return err;
  return asText(data, size, out);
}

bool CReplLLMsg_AsTqMsg::IsReplS2C() {
  const void* data = nullptr;
  size_t size = 0;
  if (binary(kFieldCategory, &data, &size) != 0) return false;
  // Size and bytes must both match, so a value that only begins with the category, such as one
  // with an extra trailing character, differs in size and is refused.
  return size == sizeof kCategoryS2C && std::memcmp(data, kCategoryS2C, size) == 0;
}

TqErr CReplLLMsg_AsTqMsg::GetFrom(const char** from) { return text(kFieldFrom, from); }

TqErr CReplLLMsg_AsTqMsg::GetChan(const uint8_t** chan) {
  const void* data = nullptr;
  size_t size = 0;
  if (TqErr err = binary(kFieldChan, &data, &size)) return err;
  // A channel value of the wrong length answers a parse error, not not-found, so callers can read
  // fixed offsets in a value that was found.
  if (size != kChannelInfoSize) return TQERR_MSG_BAD_PARSE_BLOCK;
  *chan = static_cast<const uint8_t*>(data);
  return 0;
}

TqErr CReplLLMsg_AsTqMsg::GetType(uint32_t* type) {
  if (!msg_) return TQERR_MSG_FIELD_NOT_FOUND;
  return TqMsgCopyFieldUINT32(msg_, kFieldType, type);
}

TqErr CReplLLMsg_AsTqMsg::GetBody(const void** data, size_t* size) {
  if (!msg_) return TQERR_MSG_FIELD_NOT_FOUND;
  return TqMsgGetBody(msg_, data, size);
}

TqErr CReplLLMsg_AsTqMsg::GetRedirectAddress(const char** address) {
  return text(kFieldRedirect, address);
}
TqErr CReplLLMsg_AsTqMsg::GetDataInfo(const void** data, size_t* size) {
  return binary(kFieldDataInfo, data, size);
}
TqErr CReplLLMsg_AsTqMsg::GetRDI2(const void** data, size_t* size) {
  return binary(kFieldRDI2, data, size);
}
TqErr CReplLLMsg_AsTqMsg::GetNullFields(const void** data, size_t* size) {
  return binary(kFieldNullFields, data, size);
}

CReplLLMsg::Parse CReplLLMsg::Read(const uint8_t* body, size_t size) {
  // Clearing first means a failed read leaves no sender or field from an earlier body.
  from_ = nullptr;
  for (Entry& e : fields_) e = Entry{};
  if (!body || size < 4) return Parse::kBadAddresses;
  // The first word is the byte length of the destination address. The address is skipped unread,
  // and the sender starts right after it.
  uint32_t n = tq::loadLE32(body);
  // Subtracting from size, instead of adding to n, cannot wrap. Example: for size 10 and n 6, 6 <=
  // 6, so a sender starting at byte 10, the end, is refused.
  if (size - 4 <= n) return Parse::kBadAddresses;  // the sender starts at or past the end
  size_t pos = 4 + size_t{n};
  // The sender runs to the first NUL inside the body; if there is none it would run off the end.
  const void* nul = std::memchr(body + pos, 0, size - pos);
  if (!nul) return Parse::kBadAddresses;
  size_t after = static_cast<size_t>(static_cast<const uint8_t*>(nul) - body) + 1;
  // At least one byte must follow the sender's NUL. A body that ends with the sender is treated as
  // addresses that do not fit.
  if (after >= size) return Parse::kBadAddresses;  // nothing after the sender's NUL
  const char* from = reinterpret_cast<const char*>(body + pos);

  // Fields go into a local table and are copied into fields_ only after a full parse. A malformed
  // field therefore leaves the view empty, not half filled.
  Entry fields[kFastLinkIdCount];
  pos = after;
  // Each field is a 16-bit id followed by its value. Reaching the end of the body also ends the
  // loop, so an end field is optional.
  while (pos < size) {
    // A single trailing byte cannot hold an id.
    if (size - pos < 2) return Parse::kBadFields;
    uint16_t id = tq::loadLE16(body + pos);
    pos += 2;
    if (id == kFlEnd) break;  // what follows is not read
    // A named field has two parts, each with a 32-bit length: its name, then its value. Both are
    // skipped, not stored. Example: 0xFFFF, 3, "abc", 1, one byte uses 2+4+3+4+1 = 14 bytes.
    if (id == kFlNamed) {
      for (int part = 0; part < 2; ++part) {  // the name, then the value
        if (size - pos < 4) return Parse::kBadFields;
        uint32_t length = tq::loadLE32(body + pos);
        pos += 4;
        // Comparing against the bytes left, instead of computing pos + length, keeps a length near
        // 2^32 from wrapping.
        if (size - pos < length) return Parse::kBadFields;
        pos += length;
      }
      continue;
    }
    // Any other id at or past the table's end is malformed.
    if (id >= kFastLinkIdCount) return Parse::kBadFields;
    // The table gives each id a fixed value size, or kFlLengthWord when a 32-bit length comes
    // before the value.
    uint64_t length = kFastLinkFields[id].valueSize;
    if (length == kFlLengthWord) {
      if (size - pos < 4) return Parse::kBadFields;
      length = tq::loadLE32(body + pos);
      pos += 4;
    }
    if (size - pos < length) return Parse::kBadFields;
    fields[id] = Entry{body + pos, length};  // a later field of the same id replaces it
    pos += length;
  }
  // The sender and fields become visible only after the whole body has parsed.
  from_ = from;
  std::memcpy(fields_, fields, sizeof fields_);
  return Parse::kOk;
}

TqErr CReplLLMsg::entry(uint16_t id, const void** data, size_t* size) {
  const Entry& e = fields_[id];
  // A null pointer marks a field that is absent. A field of length 0 still points into the body,
  // so it counts as present.
  if (!e.value) return TQERR_MSG_FIELD_NOT_FOUND;
  *data = e.value;
  *size = static_cast<size_t>(e.size);
  return 0;
}

TqErr CReplLLMsg::GetFrom(const char** from) {
  if (!from_) return TQERR_MSG_FIELD_NOT_FOUND;
  *from = from_;
  return 0;
}

TqErr CReplLLMsg::GetChan(const uint8_t** chan) {
  const void* data = nullptr;
  size_t size = 0;
  if (TqErr err = entry(kFlChan, &data, &size)) return err;
  *chan = static_cast<const uint8_t*>(data);
  return 0;
}

TqErr CReplLLMsg::GetType(uint32_t* type) {
  const void* data = nullptr;
  size_t size = 0;
  if (TqErr err = entry(kFlType, &data, &size)) return err;
  *type = tq::loadLE32(data);
  return 0;
}

TqErr CReplLLMsg::GetBody(const void** data, size_t* size) { return entry(kFlBody, data, size); }

TqErr CReplLLMsg::GetRedirectAddress(const char** address) {
  const void* data = nullptr;
  size_t size = 0;
  if (TqErr err = entry(kFlRedirect, &data, &size)) return err;
  // As with the TqMessage view, the redirect address must contain its NUL, or it counts as
  // missing.
  return asText(data, size, address);
}

TqErr CReplLLMsg::GetDataInfo(const void** data, size_t* size) {
  return entry(kFlDataInfo, data, size);
}
TqErr CReplLLMsg::GetRDI2(const void** data, size_t* size) { return entry(kFlRDI2, data, size); }
TqErr CReplLLMsg::GetNullFields(const void** data, size_t* size) {
  return entry(kFlNullFields, data, size);
}

TqErr handleFastLinkMessage(TQMQ_CONN_HANDLE conn, const void* body, uint32_t size,
                            ReplMsgDispatch dispatch, void* user) {
  CReplLLMsg view;
  // The two failures differ only in logging: bad addresses write a gated error line, bad fields
  // are dropped silently. Both answer 0 without calling dispatch.
  switch (view.Read(static_cast<const uint8_t*>(body), size)) {
    case CReplLLMsg::Parse::kBadAddresses:
      TQLOG_GATED(TqLogErrorEx, "CReplLLMsg", "Incorrect CReplLLMsg format");
      return 0;
    case CReplLLMsg::Parse::kBadFields:
      return 0;
    case CReplLLMsg::Parse::kOk:
      break;
  }
  // With no dispatch, a parsed body is discarded with 0.
  return dispatch ? dispatch(conn, &view, user) : 0;
}

}  // namespace nm_TqReplClient
