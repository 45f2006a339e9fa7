// A tree of real router processes on loopback for end-to-end tests and benchmarks: each node
// gets a scratch directory, a free port and an INI written from its place in the tree (root,
// or a server below its uplink), and runs TqMQRouter there; the authentication server runs
// beside the root and knows every node's password; it logs in to the root with a local password
// of its own ("AS:Local" of the root's INI), as a provider of that service must. Programs reach
// a node over TCP
// ("APPNAME=x;PORT=<port>") or over its local queue ("APPNAME=x;LRPCQ_PORT=<port>").
//
// Trees of several test processes run at once, and a router names some objects machine-wide
// after its node (the replica module's fast-link server): a node's name is the name the test
// gave it with this process's id after it ("R" becomes "R4711"). Tests find a node by the name
// they gave and read the node's name back from Node::name for addresses and log texts.
//
// Not thread-safe; one tree per test. Every process still running when the tree goes is
// stopped with SIGINT and, when it does not end in time, killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace tqtest {

class RouterTree {
 public:
  struct Node {
    std::string name;      // the node's name: the name given to addRoot/addServer, suffixed
    std::string role;      // "root" or "server"
    std::string uplink;    // the uplink's node name (suffixed); empty for the root
    std::string password;  // the node's password, as the authentication server knows it
    std::string iniPassword;  // what its INI's "AS:NS" says (differs only to test refusals)
    std::string routerKeys;   // further "key=value" lines of section "TQMQROUTER"
    std::string authKeys;     // further "key=value" lines of section "AS:NS" (link security)
    // "key=value" lines of the log section "tqsyslog" that replace the tree's own (a file
    // written at once, for tests that read it while the router runs).
    std::string logKeys;
    std::string extraIni;     // further INI text (other sections), written after the rest
    uint16_t port = 0;
    std::string dir;  // the node's scratch directory (its INI, log and stores)
    std::string ini;
    ChildProcess process;

    std::string log() const;   // the router's log file
    // The log's fatal and error lines alone: what a failure message shows first, since a
    // long log may be cut in the middle where it is printed.
    std::string faults() const;
    std::string tcp(const std::string& app) const;    // connection strings of a program
    std::string local(const std::string& app) const;  // on this node
  };

  // routerPath: TqMQRouter; authServerPath: TqMQAuthServer (empty: none is started).
  RouterTree(std::string routerPath, std::string authServerPath, std::string dir);
  ~RouterTree();
  RouterTree(const RouterTree&) = delete;
  RouterTree& operator=(const RouterTree&) = delete;

  // Adds a node (writes nothing yet). The first node added should be the root. name and uplink
  // are names as the test gives them, without the suffix.
  Node& addRoot(const std::string& name);
  Node& addServer(const std::string& name, const std::string& uplink);
  Node& node(const std::string& name);  // by the name the test gave

  // Writes the node's INI and starts its router, and waits (up to 60 s) until it has started
  // or ended; a router that ended because its port was taken meanwhile is started again on
  // another port. False when the process could not start.
  bool start(Node& node);
  // Writes the authentication server's INI (every node's name and password, the root's
  // port) and starts it on the root. False when there is no server program or it could not
  // start.
  bool startAuthServer();
  ChildProcess& authServer() { return authServer_; }
  std::string authServerLog() const;

  // Waits until the node's log holds the text.
  static bool waitForLog(const Node& node, const std::string& text,
                         std::chrono::milliseconds limit);

  // Stops every process with SIGINT, the leaves first and the root last, the authentication
  // server before the root; each process's exit code is then in its ChildProcess (128 + 9
  // when it did not end in time and had to be killed).
  void stopAll(std::chrono::milliseconds limitEach = std::chrono::seconds(60));

  // The INI text a node's router reads (exposed for `bash scripts/run`-like tools and for
  // tests that look at it).
  std::string iniText(const Node& node) const;

 private:
  static std::string nodeName(const std::string& given);

  std::string routerPath_;
  std::string authServerPath_;
  std::string dir_;
  std::vector<std::unique_ptr<Node>> nodes_;
  ChildProcess authServer_;
};

}  // namespace tqtest
