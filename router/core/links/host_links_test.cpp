// The links as the module host runs them (host_links.cpp).
#include <gtest/gtest.h>

#include <lzo/lzo1x.h>

#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "core/mq/ll_msg.h"

#include "router/core/host/testing/host.h"
#include "router/core/host/links_seam.h"
#include "router/core/host/module.h"
#include "router/core/links/link_services.h"
#include "router/core/links/ll_batch.h"
#include "testing/log_capture.h"

namespace conn {
namespace {

class HostLinksTest : public tqtest::ProcessLogTest {};

TEST_F(HostLinksTest, HostStartsTheManagerAndLinksDrawTheirLuidsFromItsSequence) {
  module::RouterLinksFactory factory = module::routerLinksFactory();
  ASSERT_NE(factory, nullptr);
  module::CModule host;
  std::unique_ptr<module::IRouterLinks> links(factory(&host));
  EXPECT_NE(LinkServices(), nullptr);
  iocp::CIocp pool;
  ASSERT_EQ(pool.Start(links->KeyResolver(), 2, 2, nullptr), 0u);
  ASSERT_EQ(links->Init(0, &pool), 0u);
  EXPECT_TRUE(tqtest::LogCapture::logged({"Server 'lrpcqserv_", "' started"}));
  // Without an authentication service no handler stack can be built: the link goes again,
  // its LUID taken from the host's sequence all the same.
  IMsgConnection* out = nullptr;
  EXPECT_EQ(links->Connect("127.0.0.1", 1, false, &out), TQERR_COMMON_OBJECT_NOT_INITED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(host.GetSequence(), 1u);
  EXPECT_EQ(host.NextSequence(), 2u);
  EXPECT_EQ(links->CloseConnections(true, true, 3, ~0ull), 0u);
  links->Shutdown();
  pool.Stop();
  links.reset();
  EXPECT_EQ(LinkServices(), nullptr);
}

// A batch that the splitter rebuilt from fragments enters through the host's raw entry; the
// links unpack it there and the host processes its messages in order on the given link.
TEST_F(HostLinksTest, RebuiltBatchIsProcessedAsItsMessages) {
  module::CModule host;
  std::unique_ptr<module::IRouterLinks> links(module::routerLinksFactory()(&host));
  struct Recorder final : ILLMsgTypeProc {
    TqErr ProcessLLMsg(const LLMsgHeader* h, const void* body, IMsgConnection* link) override {
      seen.push_back(std::to_string(h->type) + ":" +
                     std::string(static_cast<const char*>(body), h->size) +
                     (link == expectedLink ? "" : " wrong link"));
      return 0;
    }
    std::vector<std::string> seen;
    IMsgConnection* expectedLink = nullptr;
  } recorder;
  hosttest::FakeLink link(5);
  recorder.expectedLink = &link;
  ASSERT_EQ(host.AddTypeProc(0x4000, 0x4FFF, &recorder), 0u);

  // Two whole LLMsgs packed by the LZO library itself, as the sending link packs them.
  std::string plain;
  for (auto [type, text] : {std::pair<uint32_t, std::string>{0x4004, "first"}, {0x4003, "second"}}) {
    LLMsgHeader h;
    h.Init(type, static_cast<uint32_t>(text.size()), 0);
    uint8_t raw[20];
    NS_TqSys::storeLLMsgHeader(h, raw);
    plain.append(reinterpret_cast<const char*>(raw), 20);
    plain += text;
  }
  ASSERT_TRUE(lzoReady());
  std::vector<unsigned char> packed(plain.size() + plain.size() / 16 + 64 + 3);
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint n = 0;
  lzo1x_1_compress(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                   packed.data(), &n, work.data());
  std::string body(4, '\0');
  tq::storeLE32(&body[0], static_cast<uint32_t>(plain.size()));
  body.append(reinterpret_cast<const char*>(packed.data()), n);

  TqErr rc = 1;
  EXPECT_TRUE(links->ProcessBatch(kLLBatchType, body.data(), static_cast<uint32_t>(body.size()),
                                  recorder.expectedLink, &rc));
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"16388:first", "16387:second"}));

  // Anything else is left to the host; a batch that does not unpack is refused and logged.
  EXPECT_FALSE(links->ProcessBatch(0x4004, body.data(), 4, recorder.expectedLink, &rc));
  static const char kNotLzo[] = "\x10\x00\x00\x00" "not lzo data";
  std::string garbage(kNotLzo, sizeof kNotLzo - 1);
  EXPECT_TRUE(links->ProcessBatch(kLLBatchType, garbage.data(),
                                  static_cast<uint32_t>(garbage.size()), nullptr, &rc));
  EXPECT_NE(rc, 0u);
  EXPECT_TRUE(tqtest::LogCapture::logged({"Rebuilt LLMsg batch dropped: it does not unpack"}));
  EXPECT_EQ(recorder.seen.size(), 2u);
}

}  // namespace
}  // namespace conn
