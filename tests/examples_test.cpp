// The example programs of examples/ as a new user runs them: publisher and subscriber as real
// processes, connected over TCP to the router stand-in of the test tree (one node, so the
// subscriber's address is "<its node>.Subscriber"); the subscriber stops on SIGINT.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test_router_peer.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(Examples, PostsAndARequestReachTheSubscriberAndTheReplyComesBack) {
  tqtest::TempDir dir("tqexamples");
  tqtest::TestRouterPeer router;
  const std::string port = std::to_string(router.port());

  tqtest::ChildProcess subscriber;
  ASSERT_TRUE(subscriber.start(EXAMPLE_SUBSCRIBER, {"APPNAME=Subscriber;PORT=" + port},
                               dir.file("subscriber.txt")));
  ASSERT_TRUE(router.WaitClient("Subscriber", 30000)) << subscriber.output();

  tqtest::ChildProcess publisher;
  ASSERT_TRUE(publisher.start(EXAMPLE_PUBLISHER,
                              {"APPNAME=Publisher;PORT=" + port,
                               router.nodeName() + ".Subscriber", "3"},
                              dir.file("publisher.txt")));
  EXPECT_EQ(publisher.wait(60s), 0) << publisher.output();
  const std::string pub = publisher.output();
  const std::string from = router.nodeName() + ".Publisher";
  EXPECT_TRUE(has(pub, "reply to 'question 3' from " + router.nodeName() +
                           ".Subscriber: 'answer to 'question 3''"))
      << pub;

  ASSERT_TRUE(tqtest::waitUntil([&] { return has(subscriber.output(), "answered"); }, 30s));
  subscriber.signal(SIGINT);
  EXPECT_EQ(subscriber.wait(30s), 0);
  const std::string sub = subscriber.output();
  for (const char* tick : {"tick 1", "tick 2", "tick 3"})
    EXPECT_TRUE(has(sub, "post from " + from + ": '" + tick + "'")) << sub;
  EXPECT_TRUE(has(sub, "request from " + from + ": 'question 3'")) << sub;
  EXPECT_TRUE(has(sub, "subscriber: stopped")) << sub;
}

// Nobody under the address: the request comes back as the router's own failure message.
TEST(Examples, PublisherReportsARequestNobodyAnswered) {
  tqtest::TempDir dir("tqexamples");
  tqtest::TestRouterPeer router;
  tqtest::ChildProcess publisher;
  ASSERT_TRUE(publisher.start(EXAMPLE_PUBLISHER,
                              {"APPNAME=Publisher;PORT=" + std::to_string(router.port()),
                               router.nodeName() + ".Nobody", "3"},
                              dir.file("publisher.txt")));
  EXPECT_EQ(publisher.wait(60s), 0) << publisher.output();
  EXPECT_TRUE(has(publisher.output(), "no reply to 'question 3'")) << publisher.output();
}

TEST(Examples, WrongUsageAndUnreachableRouter) {
  tqtest::TempDir dir("tqexamples");
  tqtest::ChildProcess p;
  ASSERT_TRUE(p.start(EXAMPLE_PUBLISHER, {}, dir.file("usage.txt")));
  EXPECT_EQ(p.wait(30s), 2);
  EXPECT_TRUE(has(p.output(), "Usage:")) << p.output();

  // No router on the port: the subscriber retries until told to stop, then ends cleanly.
  tqtest::ChildProcess s;
  ASSERT_TRUE(s.start(EXAMPLE_SUBSCRIBER,
                      {"APPNAME=Subscriber;PORT=" + std::to_string(tqtest::freeLoopbackPort())},
                      dir.file("subscriber.txt")));
  ASSERT_TRUE(tqtest::waitUntil([&] { return has(s.output(), "retrying"); }, 30s)) << s.output();
  s.signal(SIGINT);
  EXPECT_EQ(s.wait(30s), 0) << s.output();
}

}  // namespace
