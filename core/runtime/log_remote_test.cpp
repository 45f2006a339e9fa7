/*
 * Checks the remote syslog path end to end against a UDP receiver bound to a loopback port the
 * system picks. Each fixture owns one Receiver, and remoteIni points remote_ip and remote_port at
 * it, so datagrams land there. The tests cover the datagram head and PRI per severity, Datagram's
 * date text and the 1023-character cut, "both" mode also writing the file, and bad remote settings
 * that leave the log writing only its file with nothing sent.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include "core/runtime/log_remote.h"
#include "core/testing/log.h"

namespace {

// A syslog receiver on a loopback UDP port.
class Receiver {
 public:
  // The zeroed address has port 0, so bind takes a free port; getsockname reads back the port
  // chosen, which remoteIni then writes into the INI.
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Receiver() { close(fd_); }
  int port() const { return port_; }
  // The next datagram, or "" when none comes within the (generous) wait.
  std::string next(int waitMs = 10000) {
    pollfd p = {fd_, POLLIN, 0};
    // poll returns 1 only when the one descriptor is readable; a timeout (0) or an error (-1) both
    // give the empty string.
    if (poll(&p, 1, waitMs) != 1) return "";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  int port_ = 0;
};

class LogRemoteTest : public logtest::LogFixture {
 protected:
  std::string remoteIni(const std::string& mode) {
    return "logtime=2\nremote_log=" + mode + "\nremote_ip=127.0.0.1\nremote_port=" +
           std::to_string(receiver_.port()) + "\nremote_log_appname=router.exe";
  }
  static std::string hostName() {
    char name[256] = "";
    gethostname(name, sizeof name);
    return name;
  }
  Receiver receiver_;
};

TEST_F(LogRemoteTest, LinesArriveAsSyslogDatagrams) {
  // The mode is given as "ONLY ", in capitals with a trailing blank, and the test expects it to
  // act as remote-only: datagrams arrive and no file is made.
  writeIni(remoteIni("ONLY "));
  ASSERT_EQ(openLog(), 0u);
  TqLogCustErrorEx(log_, "mq", "Connection lost");
  TqLogCustInfo(log_, "i");
  TqLogCustWarning(log_, "w");
  TqLogCustFatal(log_, "f");
  std::string got[4];
  for (auto& g : got) g = receiver_.next();
  closeLog();

  // "Mmm dd hh:mm:ss", the day in two characters.
  const std::string head = "??? ?# ##:##:## " + hostName() + " router.exe: ";
  const std::string stamp = logtest::kStamp;
  // PRI is the facility times 8 plus the severity, with the user facility 1: error 8+3 = 11, info
  // 8+6 = 14, warning 8+4 = 12, fatal as critical 8+2 = 10.
  EXPECT_TRUE(logtest::shaped(got[0], "<11>" + head + stamp + ";mq;error;Connection lost"))
      << got[0];
  EXPECT_TRUE(logtest::shaped(got[1], "<14>" + head + stamp + ";;;i")) << got[1];
  EXPECT_TRUE(logtest::shaped(got[2], "<12>" + head + stamp + ";;warning;w")) << got[2];
  EXPECT_TRUE(logtest::shaped(got[3], "<10>" + head + stamp + ";;fatal;f")) << got[3];
  static const char* const kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Offset 4 skips the four characters of "<11>", so characters 4 to 6 are the month name and 7 is
  // the blank after it.
  EXPECT_NE(std::string(kMonths).find(got[0].substr(4, 3)), std::string::npos) << got[0];
  EXPECT_EQ(got[0][7], ' ');
  // The day takes two characters: a blank before days 1 to 9, otherwise a tens digit from 1 to 3.
  EXPECT_TRUE(got[0][8] == ' ' || (got[0][8] >= '1' && got[0][8] <= '3')) << got[0];
  // Remote only: no file.
  EXPECT_FALSE(std::filesystem::exists(path("app.log")));
}

TEST_F(LogRemoteTest, DatagramTimeStampAndLength) {
  writeIni(remoteIni("both"));
  NS_TqSysLog::RemoteLogImpl remote;
  ASSERT_EQ(remote.Init("tqsyslog", ini_), 0u);
  LogRecord record = {};
  record.time = {2012, 7, 4, 8, 57, 20, 0, 123};
  const char* line = "2012-07-04 08:57:20.123;mq;error;Connection lost";
  char text[NS_TqSysLog::RemoteLogImpl::kDatagramCapacity];
  remote.Datagram(&record, 2, line, text);
  EXPECT_EQ(std::string(text), "<11>Jul  4 08:57:20 " + hostName() + " router.exe: " + line);
  record.time.day = 15;
  record.time.month = 12;
  // With the line "x" the date still reads Dec 15 08:57:20, so it comes from record.time; day 15
  // fills both day characters with no leading blank.
  remote.Datagram(&record, 0, "x", text);
  EXPECT_EQ(std::string(text), "<14>Dec 15 08:57:20 " + hostName() + " router.exe: x");

  std::string longLine(2000, 'y');
  // The head plus 2000 characters is more than 1023, so Send cuts the text; the last character
  // kept is still a 'y' of the line, because the head is far shorter than the cut.
  ASSERT_EQ(remote.Send(&record, 0, longLine.c_str()), 0u);
  std::string got = receiver_.next();
  EXPECT_EQ(got.size(), 1023u);
  EXPECT_EQ(got.back(), 'y');
}

TEST_F(LogRemoteTest, BothModeAlsoWritesTheFile) {
  writeIni(remoteIni("both"));
  ASSERT_EQ(openLog(), 0u);
  TqLogCustInfoEx(log_, "c", "both ways");
  std::string got = receiver_.next();
  closeLog();
  EXPECT_NE(got.find(";c;;both ways"), std::string::npos);
  auto file = fileLines();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_NE(file[0].find(";c;;both ways"), std::string::npos);
}

// In each case the remote setup fails, yet the open still succeeds and the line goes to the file:
// "yes" is no mode, "localhost" is a name rather than a dotted address, and the all-ones and
// all-zeros addresses are refused.
TEST_F(LogRemoteTest, BadRemoteSettingsLeaveTheLogOnItsFile) {
  struct Case {
    const char* ini;
    const char* report;  // the system-log report, also printed
  } cases[] = {
      {"remote_log=yes\nremote_ip=127.0.0.1", "Invalid ini value in app: yes "},
      {"remote_log=both", nullptr},  // no address
      {"remote_log=only\nremote_ip=localhost", "Not valid ip address (localhost)"},
      {"remote_log=only\nremote_ip=255.255.255.255", "Not valid ip address (255.255.255.255)"},
      {"remote_log=only\nremote_ip=0.0.0.0", "Not valid ip address (0.0.0.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // Removed for each case, so fileLines sees only the line of this case.
    std::filesystem::remove(path("app.log"));
    // logtime=0 drops the stamp, so the line must read exactly ";;;on file".
    writeIni(std::string("logtime=0\n") + c.ini + "\nremote_port=" +
             std::to_string(receiver_.port()));
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(openLog(), 0u);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.report) {
      EXPECT_NE(out.find(c.report), std::string::npos) << out;
    }
    EXPECT_NE(out.find("Init Remote Log failed with err LOG:INVALID_INI_VALUE"), std::string::npos)
        << out;
    TqLogCustInfo(log_, "on file");
    closeLog();
    EXPECT_EQ(fileLines(), (std::vector<std::string>{";;;on file"}));
  }
  // A short 200 ms wait: no case may have sent a datagram.
  EXPECT_EQ(receiver_.next(200), "");
}

}  // namespace
