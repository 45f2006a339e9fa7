// The request objects of the local-client service: each holds the requesting link (one
// reference, from construction to destruction) and what it needs to answer the program once
// the module that does the work calls back. Counts change atomically; the creator's reference
// is released once the request has been handed on, the called module keeps its own until it
// has called back.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/rc.h"
#include "common/router_module.h"

namespace NS_RouterUser {

// Answers sent at once on the calling thread (layouts in user.h).
TqErr SendOperResult(IMsgConnection* link, uint32_t operNum, TqErr result, uint64_t value);
TqErr SendOperShort(IMsgConnection* link, uint32_t operNum, TqErr result);

// The reply or failure of a program's send, to the requesting link: LLT_POSTREPLY or
// LLT_REPLY_FAILED for an asynchronous send (0x4007), LLT_SYNC_REPLY or LLT_SYNC_REPLY_FAILED
// for a synchronous one (0x400A). The program's request ends once: whichever of the two
// calls comes first answers, a later one sends nothing (COMMON:INVALID_OBJECT_STATE).
class CSendCallback final : public tq::RefCounted<IReplyCallback> {
 public:
  CSendCallback(IMsgConnection* link, uint32_t requestType);
  ~CSendCallback() override;
  TqErr Reply(const LLMsgHeader* header, const void* block, IMsgConnection* from) override;
  TqErr ReplyFailed(TqErr code, const uint64_t* sendId) override;

 private:
  IMsgConnection* link_;
  uint32_t requestType_;
  std::atomic<bool> answered_{false};
};

// A login on the dedicated thread; the answer is posted (queued on the link).
class CLoginCallback final : public tq::RefCounted<ILoginCallback> {
 public:
  CLoginCallback(IMsgConnection* link, uint32_t operNum);
  ~CLoginCallback() override;
  void OnSucceeded(uint32_t loginId) override;
  void OnFailed(TqErr code) override;
  IMsgConnection* GetLink() override;
  void DetachLink() override;

 private:
  IMsgConnection* link_;  // dedicated thread only once handed on
  uint32_t operNum_;
};

class CLogoutCallback final : public tq::RefCounted<ILogoutCallback> {
 public:
  CLogoutCallback(IMsgConnection* link, uint32_t operNum);
  ~CLogoutCallback() override;
  void OnSucceeded() override;
  void OnFailed(TqErr code) override;
  IMsgConnection* PeekLink() override { return link_; }
  IMsgConnection* GetLink() override;

 private:
  IMsgConnection* link_;
  uint32_t operNum_;
};

class CServRegRequest final : public tq::RefCounted<IServOperCallback> {
 public:
  CServRegRequest(IMsgConnection* link, uint32_t operNum);
  ~CServRegRequest() override;
  void OnSucceeded() override { Answer(0); }
  void OnFailed(TqErr code) override { Answer(code); }

 private:
  void Answer(TqErr code);
  IMsgConnection* link_;
  uint32_t operNum_;
};

class CServResolveRequest final : public tq::RefCounted<IServResolveCallback> {
 public:
  CServResolveRequest(IMsgConnection* link, uint32_t operNum);
  ~CServResolveRequest() override;
  void OnResolved(const char* service, const char* address) override;
  void OnFailed(const char* service, TqErr code) override;

 private:
  void Send(const char* service, const std::vector<uint8_t>& body);
  IMsgConnection* link_;
  uint32_t operNum_;
};

// The copy of a login text handed with the login to the dedicated thread.
class CPayloadBytes final : public tq::RefCounted<IBytesWLen> {
 public:
  TqErr CopyFrom(const IBytesWLen* source) override;
  TqErr Assign(const void* data, uint32_t length) override;
  TqErr Assign2(const void* data, uint32_t length) override { return Assign(data, length); }
  uint8_t* GetData() override { return bytes_.empty() ? nullptr : bytes_.data(); }
  uint32_t GetLength() override { return static_cast<uint32_t>(bytes_.size()); }
  TqErr Alloc(uint32_t length) override { return Resize(length); }
  void Free() override { bytes_.clear(); }
  TqErr Resize(uint32_t length) override;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace NS_RouterUser
