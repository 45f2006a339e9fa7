// The example programs of examples/ as a new user runs them: publisher and subscriber as real
// processes, connected over TCP to the router stand-in of the test tree (one node, so the
// subscriber's address is "<its node>.Subscriber"); the subscriber stops on SIGINT. The
// datastream "Prices" needs a real router (the replication server's fast link), so that case
// runs on one.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/child_process.h"
#include "testing/router_tree.h"
#include "testing/sqlite3_cli.h"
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

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The publisher's table reaches the subscriber's SQLite file: the snapshot first, then the
// three changes the publisher makes after its sixth post, each printed as it arrives; in the
// end the sqlite3 program reads the same rows from both files.
TEST(Examples, PricesReachTheSubscriberAsSnapshotThenChanges) {
  tqtest::TempDir dir("tqexamples");
  tqtest::RouterTree tree(ROUTER_PROGRAM, "", dir.path());
  tqtest::RouterTree::Node& node = tree.addRoot("EX");
  ASSERT_TRUE(tree.start(node));
  ASSERT_TRUE(tqtest::RouterTree::waitForLog(node, "Nodename '" + node.name + "' set", 60s));

  const std::string publisherDb = dir.file("publisher.db");
  const std::string subscriberDb = dir.file("subscriber.db");
  tqtest::ChildProcess subscriber;
  ASSERT_TRUE(subscriber.start(EXAMPLE_SUBSCRIBER, {node.local("Subscriber"), subscriberDb},
                               dir.file("subscriber.txt")));
  ASSERT_TRUE(tqtest::waitUntil([&] { return has(subscriber.output(), "connected"); }, 30s))
      << subscriber.output();

  tqtest::ChildProcess publisher;
  ASSERT_TRUE(publisher.start(EXAMPLE_PUBLISHER,
                              {node.tcp("Publisher"), node.name + ".Subscriber", "6", publisherDb},
                              dir.file("publisher.txt")));
  EXPECT_EQ(publisher.wait(90s), 0) << publisher.output() << node.log();
  ASSERT_TRUE(tqtest::waitUntil(
      [&] {
        const std::string out = subscriber.output();
        return count(out, "Prices change:") == 3 && has(out, "Prices closed by its server");
      },
      30s))
      << subscriber.output();
  subscriber.signal(SIGINT);
  EXPECT_EQ(subscriber.wait(30s), 0) << subscriber.output();

  const std::string sub = subscriber.output();
  const size_t online = sub.find("Prices is online: 4 rows in the snapshot");
  ASSERT_NE(online, std::string::npos) << sub;
  EXPECT_EQ(count(sub.substr(0, online), "Prices snapshot: id "), 4u) << sub;
  const std::string changes = sub.substr(online);
  for (const char* change : {"(changed)", "(new row)", "deleted"})
    EXPECT_EQ(count(changes, change), 1u) << change << "\n" << sub;

  // Four instruments, one changed, one added and one deleted (kept with act set): five rows,
  // the same in both files.
  const std::string rows = "SELECT id, rev, act, symbol, price FROM Prices ORDER BY id";
  const std::string published = tqtest::sqlite3(publisherDb, rows);
  EXPECT_EQ(tqtest::sqlite3(publisherDb, "SELECT count(*), sum(act <> 0) FROM Prices"), "5|1");
  EXPECT_EQ(tqtest::sqlite3(subscriberDb, rows), published);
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
