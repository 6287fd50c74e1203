#include "platform/utils/email.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"

namespace korvo::utils::email {
namespace {

// A one-session SMTP sink on 127.0.0.1 that records the commands and the DATA
// exactly as they arrive. Every wait is bounded, so a broken client never
// hangs the test.
class SmtpSink {
 public:
  explicit SmtpSink(bool refuse_data = false) : refuse_data_(refuse_data) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SmtpSink() {
    join();
    ::close(listen_fd_);
  }
  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> commands;
  std::string data;  // as on the wire, up to (not including) the final ".\r\n"

 private:
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10'000) == 1;
  }
  bool read_line(int fd, std::string& line) {
    line.clear();
    while (true) {
      std::size_t eol = buffer_.find("\r\n");
      if (eol != std::string::npos) {
        line = buffer_.substr(0, eol + 2);
        buffer_.erase(0, eol + 2);
        return true;
      }
      if (!wait_readable(fd)) return false;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void reply(int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  void serve() {
    if (!wait_readable(listen_fd_)) return;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    reply(fd, "220 sink ready\r\n");
    std::string line;
    while (read_line(fd, line)) {
      std::string cmd = line.substr(0, line.size() - 2);
      commands.push_back(cmd);
      if (cmd.rfind("EHLO", 0) == 0 || cmd.rfind("HELO", 0) == 0) {
        reply(fd, "250 sink\r\n");
      } else if (cmd == "DATA") {
        if (refuse_data_) {
          reply(fd, "554 no thanks\r\n");
          continue;
        }
        reply(fd, "354 go ahead\r\n");
        while (read_line(fd, line) && line != ".\r\n") data += line;
        reply(fd, "250 queued\r\n");
      } else if (cmd == "QUIT") {
        reply(fd, "221 bye\r\n");
        break;
      } else {
        reply(fd, "250 ok\r\n");
      }
    }
    ::close(fd);
  }

  bool refuse_data_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string buffer_;
  std::thread thread_;
};

struct RelayEnv {
  explicit RelayEnv(const std::string& url) { ::setenv(SMTP_URL_VARIABLE, url.c_str(), 1); }
  ~RelayEnv() { ::unsetenv(SMTP_URL_VARIABLE); }
};

TEST(EmailMsg, SendsHeadersAndCrlfBodyToTheRelay) {
  SmtpSink sink;
  RelayEnv env(sink.url());
  EmailMsg msg("tester@example.com", "tester@example.com", "purgo Report -- Error",
               "line one\nline two\r\n.starts with a dot\n\nend");
  msg.send();
  sink.join();

  EXPECT_EQ(sink.commands[1], "MAIL FROM:<tester@example.com>");
  EXPECT_EQ(sink.commands[2], "RCPT TO:<tester@example.com>");
  const std::string& d = sink.data;
  EXPECT_EQ(d.rfind("From: tester@example.com\r\nTo: tester@example.com\r\n"
                    "Subject: purgo Report -- Error\r\nDate: ",
                    0),
            0u)
      << d;
  EXPECT_NE(d.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  // Bare LFs became CRLF, and the relay transport stuffed the leading dot.
  std::string body = d.substr(d.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "line one\r\nline two\r\n..starts with a dot\r\n\r\nend\r\n");
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] == '\n') {
      ASSERT_TRUE(i > 0 && d[i - 1] == '\r') << "bare LF at " << i;
    }
  }
}

TEST(EmailMsg, SeveralRecipientsAndAnEncodedSubject) {
  EmailMsg msg("a@example.com", std::vector<std::string>{"b@example.com", "c@example.com"},
               "R\xc3\xa9sum\xc3\xa9", "x");
  std::string text = msg.as_string();
  EXPECT_NE(text.find("To: b@example.com, c@example.com\r\n"), std::string::npos);
  EXPECT_NE(text.find("Subject: =?utf-8?B?UsOpc3Vtw6k=?=\r\n"), std::string::npos);
}

TEST(EmailMsg, RefusesHeaderInjectionBeforeConnecting) {
  // No relay listens here: a refusal must come before any connection attempt.
  RelayEnv env("smtp://127.0.0.1:1");
  const EmailMsg bad[] = {
      {"a@example.com", "b@example.com", "hi\r\nBcc: victim@example.com", "x"},
      {"a@example.com", "b@example.com\nBcc: v@example.com", "s", "x"},
      {"a@example.com\r", "b@example.com", "s", "x"},
      {"a@example.com", std::vector<std::string>{}, "s", "x"},
      {"", "b@example.com", "s", "x"},
  };
  for (const auto& m : bad) EXPECT_THROW(m.send(), ValueError) << m.subject;
}

TEST(EmailMsg, RelayFailuresRaiseWithoutCredentials) {
  {
    SmtpSink sink(/*refuse_data=*/true);
    RelayEnv env("smtp://user:s3cret@127.0.0.1:" + sink.url().substr(sink.url().rfind(':') + 1));
    try {
      EmailMsg("a@example.com", "b@example.com", "s", "x").send();
      ADD_FAILURE() << "a refused message must raise";
    } catch (const OSError& e) {
      std::string m = e.message();
      EXPECT_NE(m.find("smtp://127.0.0.1:"), std::string::npos) << m;
      EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    }
    sink.join();
  }
  // A port with no listener: refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  RelayEnv env("smtp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  EXPECT_THROW(EmailMsg("a@example.com", "b@example.com", "s", "x").send(), OSError);
}

TEST(EmailMsg, OnlyMailProtocolsAreUsed) {
  RelayEnv env("file:///etc/passwd");
  EXPECT_THROW(EmailMsg("a@example.com", "b@example.com", "s", "x").send(), OSError);
}

}  // namespace
}  // namespace korvo::utils::email
