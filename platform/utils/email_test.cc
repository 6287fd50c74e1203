#include "platform/utils/email.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "tests/support/support.h"

namespace korvo::utils::email {
namespace {

using test_support::ScopedEnv;
using test_support::SmtpSink;

TEST(EmailMsg, SendsHeadersAndCrlfBodyToTheRelay) {
  SmtpSink sink;
  ScopedEnv env(SMTP_URL_VARIABLE, sink.url());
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

// The body after the header block as_string() writes.
std::string body_of(const EmailMsg& msg) {
  const std::string text = msg.as_string();
  return text.substr(text.find("\r\n\r\n") + 4);
}

TEST(EmailMsg, HeaderBlockIsWrittenOnceAndABodyNeverAddsHeaders) {
  const std::string block = "From: a@x\r\nTo: a@x\r\nSubject: s\r\n\r\n";
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Headed with exactly the block of this mail: taken as headed.
      {block + "text", "text\r\n"},
      // Another sender's block, or an incomplete one, stays body text.
      {"From: b@x\r\nTo: a@x\r\nSubject: s\r\n\r\ntext",
       "From: b@x\r\nTo: a@x\r\nSubject: s\r\n\r\ntext\r\n"},
      {"From: a@x\r\nTo: a@x\r\nSubject: s\r\ntext",
       "From: a@x\r\nTo: a@x\r\nSubject: s\r\ntext\r\n"},
      // A block followed by headers of its own: those stay in the body.
      {block + "Bcc: v@x\r\n\r\ntext", "Bcc: v@x\r\n\r\ntext\r\n"},
  };
  for (const Case& c : cases) {
    EmailMsg msg("a@x", "a@x", "s", c.body);
    EXPECT_EQ(body_of(msg), c.want) << c.body;
    const std::string text = msg.as_string();
    EXPECT_EQ(text.rfind("From: a@x\r\n", 0), 0u);
    const std::string headers = text.substr(0, text.find("\r\n\r\n"));
    EXPECT_EQ(headers.find("Bcc"), std::string::npos);
    EXPECT_EQ(headers.find("From: ", 1), std::string::npos);
  }
}

TEST(EmailMsg, RefusesHeaderInjectionBeforeConnecting) {
  // No relay listens here: a refusal must come before any connection attempt.
  ScopedEnv env(SMTP_URL_VARIABLE, "smtp://127.0.0.1:1");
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
    ScopedEnv env(SMTP_URL_VARIABLE, "smtp://user:s3cret@127.0.0.1:" + std::to_string(sink.port()));
    try {
      EmailMsg("a@example.com", "b@example.com", "s", "x").send();
      ADD_FAILURE() << "a refused message must raise";
    } catch (const OSError& e) {
      std::string m = e.message();
      EXPECT_NE(m.find("smtp://***@127.0.0.1:"), std::string::npos) << m;
      EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    }
    sink.join();
  }
  // A port with no listener: refused at once.
  ScopedEnv env(SMTP_URL_VARIABLE,
                "smtp://127.0.0.1:" + std::to_string(test_support::unused_port()));
  EXPECT_THROW(EmailMsg("a@example.com", "b@example.com", "s", "x").send(), OSError);
}

TEST(EmailMsg, OnlyMailProtocolsAreUsed) {
  ScopedEnv env(SMTP_URL_VARIABLE, "file:///etc/passwd");
  EXPECT_THROW(EmailMsg("a@example.com", "b@example.com", "s", "x").send(), OSError);
}

}  // namespace
}  // namespace korvo::utils::email
