#include "testing/router_tree.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "TqSys.h"
#include "platform/process_info.h"

namespace tqtest {

namespace {

// The INI files hold passwords: only their owner may read them (the router warns otherwise).
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out) && ::chmod(path.c_str(), 0600) == 0;
}

// The log section every process of the tree shares: a file of its own, no console, no system
// log, written at once (tests read it while the process runs). keys come first: the first of
// duplicate keys counts.
std::string logSection(const std::string& file, const std::string& keys = "") {
  return "[tqsyslog]\n" + keys + "logfile=" + file +
         "\nlogtime=1\nlogtoconsole=0\nlogtosyslog=0\nlogfilecache=0\n";
}

// The router's log as it stood before a start: every start rotates the log (the file becomes
// router.1.log and a new router.log begins), so what the new process wrote is the whole of a
// file other than this one, or what this one gained while the process had not rotated yet.
struct LogMark {
  explicit LogMark(const std::string& path) : path_(path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      inode_ = st.st_ino;
      size_ = static_cast<size_t>(st.st_size);
    }
  }
  std::string since() const {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return std::string();
    std::string text = readFileText(path_);
    if (st.st_ino != inode_ || text.size() < size_) return text;
    return text.substr(size_);
  }

 private:
  std::string path_;
  ino_t inode_ = 0;
  size_t size_ = 0;
};

// The line of section "AS:Local" that holds a program's local password, scrambled as the
// local password tool writes it.
std::string localPasswordLine(const std::string& app, const std::string& password) {
  char text[512];
  uint32_t size = sizeof text;
  if (TqSysScrambleLocalPassword(text, &size, password.data(),
                                 static_cast<uint32_t>(password.size())) != 0)
    return std::string();
  return app + "=" + text + "\n";
}

// The authentication server's application name and its local password on the root: only a
// program that logs in with its own local password may provide the authentication service.
constexpr const char* kAuthServerApp = "TqMQAuthServer";
constexpr const char* kAuthServerPassword = "pw-authserver-secret";

}  // namespace

std::string RouterTree::Node::log() const { return readFileText(dir + "/router.log"); }

std::string RouterTree::Node::faults() const {
  std::string all = log(), lines;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    if (line.find(";fatal;") != std::string::npos || line.find(";error;") != std::string::npos)
      lines += line + "\n";
    at = end + 1;
  }
  return lines;
}

std::string RouterTree::Node::tcp(const std::string& app) const {
  return "APPNAME=" + app + ";PORT=" + std::to_string(port);
}

std::string RouterTree::Node::local(const std::string& app) const {
  return "APPNAME=" + app + ";LRPCQ_PORT=" + std::to_string(port);
}

RouterTree::RouterTree(std::string routerPath, std::string authServerPath, std::string dir)
    : routerPath_(std::move(routerPath)),
      authServerPath_(std::move(authServerPath)),
      dir_(std::move(dir)) {}

RouterTree::~RouterTree() { stopAll(std::chrono::seconds(30)); }

std::string RouterTree::nodeName(const std::string& given) {
  return given + std::to_string(platform::currentProcessId());
}

RouterTree::Node& RouterTree::addRoot(const std::string& name) {
  return addServer(name, "");
}

RouterTree::Node& RouterTree::addServer(const std::string& name, const std::string& uplink) {
  auto n = std::make_unique<Node>();
  n->name = nodeName(name);
  n->role = uplink.empty() ? "root" : "server";
  n->uplink = uplink.empty() ? std::string() : nodeName(uplink);
  n->password = "pw-" + name + "-secret";
  n->iniPassword = n->password;
  n->port = freeLoopbackPort();
  n->dir = dir_ + "/" + name;
  n->ini = n->dir + "/" + name + ".ini";
  mkdir(n->dir.c_str(), 0755);
  nodes_.push_back(std::move(n));
  return *nodes_.back();
}

RouterTree::Node& RouterTree::node(const std::string& name) {
  const std::string full = nodeName(name);
  for (auto& n : nodes_)
    if (n->name == full) return *n;
  return *nodes_.front();
}

std::string RouterTree::iniText(const Node& n) const {
  std::string text = "[TQMQROUTER]\nport=" + std::to_string(n.port) + "\n" + n.routerKeys;
  text += "[routeinfo]\ntype=" + n.role + "\n";
  if (!n.uplink.empty()) {
    for (const auto& up : nodes_)
      if (up->name == n.uplink) text += "default=127.0.0.1:" + std::to_string(up->port) + "\n";
  }
  // The node's credentials towards the authentication server.
  text += "[AS:NS]\nUSERNAME=" + n.name + "\nPASSWORD=" + n.iniPassword + "\n" + n.authKeys;
  if (&n == nodes_.front().get())
    text += "[AS:Local]\n" + localPasswordLine(kAuthServerApp, kAuthServerPassword);
  text += logSection(n.dir + "/router.log", n.logKeys);
  text += n.extraIni;
  return text;
}

bool RouterTree::start(Node& n) {
  // The port was free when the node was added, but a test running in parallel may have taken
  // it since: a router that could not bind it ends at once, and starts again on another port.
  // The same goes for the local queue's server, named after the port: a router of another
  // test that is stopping has closed its listener (the port is free again) but holds that
  // name until it ends. (Nodes below it read its port when they start, so this is for a node
  // whose children have not started yet, which is how trees are started.)
  const std::string started = "TqMQRouter started.";
  const std::string bindFailed = "Couldn't bind listener socket with port";
  const std::string queueTaken = "Cannot create mailslot";
  const std::string linksFailed = "Couldn't initialize connection manager";
  for (int attempt = 0;; ++attempt) {
    if (!writeFile(n.ini, iniText(n))) return false;
    const LogMark before(n.dir + "/router.log");
    // The router runs in its own directory: stores it keeps by default (the
    // guaranteed-delivery database) land there.
    if (!n.process.start(routerPath_, {"/INI:" + n.ini}, n.dir + "/stdout.txt", n.dir))
      return false;
    waitUntil([&] { return countOf(before.since(), started) > 0 || !n.process.running(); },
              std::chrono::seconds(60));
    const std::string text = before.since();
    const bool portTaken = countOf(text, bindFailed) > 0 ||
                           (countOf(text, queueTaken) > 0 && countOf(text, linksFailed) > 0);
    if (attempt == 4 || n.process.running() || !portTaken) return true;
    n.port = freeLoopbackPort();
  }
}

std::string RouterTree::authServerLog() const {
  return readFileText(dir_ + "/authserver.log");
}

bool RouterTree::startAuthServer() {
  if (authServerPath_.empty() || nodes_.empty()) return false;
  const Node& root = *nodes_.front();
  std::string text = "[TqMQAuthServer]\nCONNECT=" + root.tcp(kAuthServerApp) +
                     ";PASSWORD=" + kAuthServerPassword + "\n";
  text += "[TqMQAuthServer:Nodes]\n";
  for (const auto& n : nodes_) text += n->name + "=" + n->password + "\n";
  text += logSection(dir_ + "/authserver.log");
  std::string ini = dir_ + "/authserver.ini";
  if (!writeFile(ini, text)) return false;
  return authServer_.start(authServerPath_, {ini}, dir_ + "/authserver.out", dir_);
}

bool RouterTree::waitForLog(const Node& n, const std::string& text,
                            std::chrono::milliseconds limit) {
  return waitUntil([&] { return n.log().find(text) != std::string::npos; }, limit);
}

void RouterTree::stopAll(std::chrono::milliseconds limitEach) {
  auto stop = [&](ChildProcess& p) {
    if (!p.running()) return;
    p.signal(SIGINT);
    if (p.wait(limitEach) < 0) {
      p.signal(SIGKILL);
      p.wait(std::chrono::seconds(10));
    }
  };
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    if (it->get() == nodes_.front().get()) stop(authServer_);
    stop((*it)->process);
  }
}

}  // namespace tqtest
