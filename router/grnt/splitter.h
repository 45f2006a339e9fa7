// The message splitter ":RouterSplitter:" (version 1.0). On the sending side every LLMsg that a
// link is about to send passes Split: above "max_unfragmenting_size" it goes out as fragments
// (fragment.h) when "split" is on and the link leads to another router; above "max_msg_size"
// it costs the link. On the receiving side the module is the processor of the LLMsg types
// 0x9000 to 0x9FFF: fragments are collected per message (reassembly.h) and the whole message
// re-enters the router's processing through the host's raw-message entry, as if it had come
// in one piece on the link of its last fragment. A timeout job on the host's scheduler
// (ScheduledSplitEntry, every 100 ms) abandons and forgets messages whose fragments stop
// coming. Configuration: section "TQMQSPLITTER" of the router's INI, read once by Start.
//
// Threads: Split runs on the sending link's thread and takes no lock of the module (it reads
// only what Start wrote before any link existed); ProcessLLMsg on any link thread and the
// timeout job on a pool thread, both serialised by the reassembler's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/router_module.h"
#include "router/grnt/fragment.h"
#include "router/grnt/reassembly.h"

namespace NS_RouterSplitter {

constexpr const char* kSplitterSection = "TQMQSPLITTER";

// Reads the section "TQMQSPLITTER" of the process INI (defaults for missing keys).
SplitterConfig ReadSplitterConfig();

class SplitterService final : public ISplitterService, public ILLMsgTypeProc {
 public:
  explicit SplitterService(IModuleServices* host);
  ~SplitterService();
  SplitterService(const SplitterService&) = delete;
  SplitterService& operator=(const SplitterService&) = delete;

  // ISplitterService
  TqErr Split(IBytesWLenPriority* buffer, IBytesPriorProtPtrList* queue,
              IMsgConnection* link) override;
  // Reads the configuration, opens the reassembly table and schedules the timeout job. 0, 23
  // COMMON:WRONG_INI_PARAMETER for a value out of its range, or the table library's code.
  TqErr Start() override;
  TqErr AllocReassemblyBuffer(SplitterRecord* record) override;
  void ReleaseReassemblyBuffer(SplitterRecord* record) override;

  // ILLMsgTypeProc: one fragment; always 0 (what goes wrong is logged).
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body, IMsgConnection* link) override;

  // The timeout pass (the job's work).
  void Tick();

  IModuleServices* host() const { return host_; }
  const SplitterConfig& config() const { return config_; }
  // Null before Start.
  Reassembler* reassembler() { return reassembler_.get(); }

 private:
  bool isLocalLink(IMsgConnection* link);
  void cut(IBytesWLenPriority* buffer, const LLMsgHeader& header, IBytesPriorProtPtrList* queue,
           IMsgConnection* link);

  IModuleServices* host_;
  IRouter* router_;
  SplitterConfig config_;  // written by Start before any link exists, then read only
  std::unique_ptr<Reassembler> reassembler_;
  bool tblStarted_ = false;
  IIocpTask* timeoutTask_ = nullptr;
  ISchJob* timeoutJob_ = nullptr;
  std::atomic<uint32_t> widCounter_{0};
};

}  // namespace NS_RouterSplitter
