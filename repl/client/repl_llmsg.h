// The two views of a received server message (IReplLLMsg of TqReplClient.h): over a TqMessage,
// and over the body of a fast-link message 0x12001 (ReplLLMsg, drawn in
// common/wire/repl_protocol.h), with the reader of the fast-link fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TqReplClient.h"
#include "common/wire/repl_protocol.h"

namespace nm_TqReplClient {

class CReplLLMsg_AsTqMsg final : public IReplLLMsg {
 public:
  explicit CReplLLMsg_AsTqMsg(TqMessage* msg) : msg_(msg) {}
  bool IsNull() override { return msg_ == nullptr; }
  bool IsReplS2C() override;
  TqErr GetFrom(const char** from) override;
  TqErr GetChan(const uint8_t** chan) override;
  TqErr GetType(uint32_t* type) override;
  TqErr GetBody(const void** data, size_t* size) override;
  TqErr GetRedirectAddress(const char** address) override;
  TqErr GetDataInfo(const void** data, size_t* size) override;
  TqErr GetRDI2(const void** data, size_t* size) override;
  TqErr GetNullFields(const void** data, size_t* size) override;

 private:
  TqErr binary(const char* name, const void** data, size_t* size);
  TqErr text(const char* name, const char** out);
  TqMessage* msg_;
};

class CReplLLMsg final : public IReplLLMsg {
 public:
  // What reading a body gave: a usable view, addresses that do not fit the body (logged
  // "Incorrect CReplLLMsg format"), or malformed fields (dropped without a line).
  enum class Parse { kOk, kBadAddresses, kBadFields };
  Parse Read(const uint8_t* body, size_t size);

  bool IsNull() override { return false; }
  bool IsReplS2C() override { return true; }
  TqErr GetFrom(const char** from) override;
  TqErr GetChan(const uint8_t** chan) override;
  TqErr GetType(uint32_t* type) override;
  TqErr GetBody(const void** data, size_t* size) override;
  TqErr GetRedirectAddress(const char** address) override;
  TqErr GetDataInfo(const void** data, size_t* size) override;
  TqErr GetRDI2(const void** data, size_t* size) override;
  TqErr GetNullFields(const void** data, size_t* size) override;

 private:
  struct Entry {
    const uint8_t* value = nullptr;
    uint64_t size = 0;
  };
  TqErr entry(uint16_t id, const void** data, size_t* size);
  const char* from_ = nullptr;
  Entry fields_[nm_TqReplWire::kFastLinkIdCount];
};

// Reads a fast-link message 0x12001 and hands its view to dispatch; a body whose addresses do
// not fit is logged "Incorrect CReplLLMsg format" (category "CReplLLMsg") and dropped, one with
// malformed fields dropped without a line. Answers what dispatch answered, or 0 when dropped.
using ReplMsgDispatch = TqErr (*)(TQMQ_CONN_HANDLE conn, IReplLLMsg* view, void* user);
TqErr handleFastLinkMessage(TQMQ_CONN_HANDLE conn, const void* body, uint32_t size,
                            ReplMsgDispatch dispatch, void* user);

}  // namespace nm_TqReplClient
