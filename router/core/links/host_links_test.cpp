// The links as the module host runs them (host_links.cpp).
#include <gtest/gtest.h>

#include <memory>

#include "router/core/host/links_seam.h"
#include "router/core/host/module.h"
#include "router/core/links/link_services.h"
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

}  // namespace
}  // namespace conn
