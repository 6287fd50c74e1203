#include "platform/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/process/signals.h"
#include "tests/support/fake_http.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/support.h"

namespace korvo::http {
namespace {

using test_support::FakeHttpService;
using test_support::FakeReply;
using ::testing::ElementsAre;

TEST(PostMultipart, SendsFieldsInOrderThenFilesAndTheHeaders) {
  FakeHttpService service({FakeReply{201, R"({"link": "http://x/1", "n": [1, 2.5, true, null]})"}});
  test_support::TempDir dir;
  const std::string path = dir.write("f.zip", "from a file");
  const std::string bytes("PK\0\1binary", 10);
  Response r =
      post_multipart(service.url("/results"),
                     {{"result_id", "42"}, {"related_id", std::nullopt}, {"time_stamp", "7"}},
                     {{"archive", "archive", bytes, std::nullopt}, {"file", "f.zip", {}, path}},
                     {{"Authorization", "secret token"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status_code, 201);
  EXPECT_EQ(r.reason, "Created");
  EXPECT_EQ(r.url, service.url("/results"));
  Value j = r.json();
  EXPECT_EQ(j.at("link").as_str(), "http://x/1");
  EXPECT_EQ(j.at("n").repr(), "[1, 2.5, True, None]");

  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Authorization"), "secret token");
  // A field without a value is left out.
  ASSERT_THAT(reqs[0].part_names(), ElementsAre("result_id", "time_stamp", "archive", "file"));
  EXPECT_EQ(reqs[0].parts[0].content, "42");
  EXPECT_EQ(reqs[0].parts[2].filename, "archive");
  EXPECT_EQ(reqs[0].parts[2].content, bytes);
  EXPECT_EQ(reqs[0].parts[3].filename, "f.zip");
  EXPECT_EQ(reqs[0].parts[3].content, "from a file");
}

TEST(PostMultipart, FinalStatusDecidesOk) {
  for (auto [status, ok] : std::vector<std::pair<int, bool>>{
           {200, true}, {204, true}, {399, true}, {400, false}, {404, false}, {500, false}}) {
    FakeHttpService service({FakeReply{status, "not json"}});
    Response r = post_multipart(service.url(), {{"a", "b"}}, {}, {});
    EXPECT_EQ(r.ok, ok) << status;
    EXPECT_EQ(r.status_code, status);
    if (status != 204) {
      EXPECT_EQ(r.text, "not json");
    }
    EXPECT_THROW(r.json(), ValueError);
  }
}

TEST(PostMultipart, RefusesHeaderInjectionAndOtherSchemesBeforeAnyRequest) {
  FakeHttpService service;
  for (std::string bad :
       {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)})
    EXPECT_THROW(post_multipart(service.url(), {}, {}, {{"Authorization", bad}}), ValueError);
  EXPECT_THROW(post_multipart("file:///etc/passwd", {}, {}, {}), ValueError);
  EXPECT_THROW(post_multipart("", {}, {}, {}), ValueError);
  EXPECT_TRUE(service.requests().empty());
}

TEST(PostMultipart, SilentServiceTimesOutAndRefusedConnectionFails) {
  FakeHttpService silent({FakeReply{200, "{}", std::chrono::seconds(30)}});
  EXPECT_THROW(post_multipart(silent.url(), {{"a", "b"}}, {}, {},
                              {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)}),
               TimeoutError);
  const std::string refused = "http://127.0.0.1:" + std::to_string(test_support::unused_port());
  EXPECT_THROW(post_multipart(refused, {}, {}, {}), OSError);
}

TEST(PostMultipart, RedirectsStayWithinTheOrigin) {
  FakeHttpService elsewhere;
  struct Case {
    int status;
    std::string where;         // "here", "elsewhere" or "https" (this host and port)
    std::string method_after;  // "" when the redirect must be refused
  };
  const std::vector<Case> cases = {
      {307, "here", "POST"},      {308, "here", "POST"},      {303, "here", "GET"},
      {307, "elsewhere", ""},     {302, "elsewhere", ""},     {307, "https", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.where);
    FakeHttpService service;
    const std::string target =
        c.where == "here"      ? service.url("/moved")
        : c.where == "https"   ? "https://127.0.0.1:" + std::to_string(service.port()) + "/moved"
                               : elsewhere.url("/moved");
    service.set_replies({FakeReply{c.status, "moved", {}, "text/plain", target}, FakeReply{}});
    auto post = [&] {
      return post_multipart(service.url("/results"), {{"a", "b"}},
                            {{"archive", "archive", "ZIP", std::nullopt}},
                            {{"Authorization", "tok"}});
    };
    if (c.method_after.empty()) {
      try {
        post();
        ADD_FAILURE() << "redirect followed";
      } catch (const OSError& e) {
        EXPECT_THAT(e.message(), ::testing::HasSubstr("to another origin refused"));
      }
      EXPECT_EQ(service.requests().size(), 1u);
      EXPECT_TRUE(elsewhere.requests().empty());
      continue;
    }
    EXPECT_EQ(post().status_code, 200);
    const auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/moved");
    EXPECT_EQ(reqs[1].method, c.method_after);
  }
}

TEST(PostMultipart, ReplyIsReadUpToOneMebibyte) {
  {
    FakeHttpService exact({FakeReply{500, std::string(MAX_REPLY_BYTES, 'x')}});
    EXPECT_EQ(post_multipart(exact.url(), {}, {}, {}).text.size(), MAX_REPLY_BYTES);
  }
  test_support::HostilePeer huge(test_support::HostilePeer::Kind::huge_reply);
  try {
    post_multipart(huge.http_url(), {}, {}, {});
    ADD_FAILURE() << "a 50 MB reply was read";
  } catch (const OSError& e) {
    EXPECT_THAT(e.message(), ::testing::HasSubstr("reply larger than 1 MiB"));
  }
}

TEST(PostMultipart, DrippingPeerIsTooSlow) {
  test_support::HostilePeer drip(test_support::HostilePeer::Kind::drip);
  try {
    post_multipart(drip.http_url(), {{"a", "b"}}, {}, {},
                   {std::chrono::seconds(10), std::chrono::seconds(10), std::chrono::seconds(3)});
    ADD_FAILURE() << "a dripping reply was waited for";
  } catch (const TimeoutError& e) {
    EXPECT_THAT(e.message(), ::testing::HasSubstr("transfer too slow"));
  }
}

TEST(PostMultipart, UrlPasswordsNeverReachErrorTexts) {
  FakeHttpService elsewhere;
  FakeHttpService redirecting;
  redirecting.set_replies({FakeReply{
      307, "", {}, "text/plain",
      "http://u:PASSWORD@127.0.0.1:" + std::to_string(elsewhere.port()) + "/x"}});
  const std::string refused =
      "http://u:PASSWORD@127.0.0.1:" + std::to_string(test_support::unused_port()) + "/x";
  const std::string redirected = "http://u:PASSWORD@127.0.0.1:" +
                                 std::to_string(redirecting.port()) + "/x";
  for (const std::string& url : {refused, redirected, std::string("ftp://u:PASSWORD@host/x")}) {
    try {
      post_multipart(url, {}, {}, {});
      ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
      EXPECT_THAT(e.message(), ::testing::Not(::testing::HasSubstr("PASSWORD"))) << e.message();
      EXPECT_THAT(e.message(), ::testing::HasSubstr("://***@"));
    }
  }
}

// A routed signal ends a transfer that would otherwise wait for its idle
// bound, and its action runs in the caller.
TEST(PostMultipart, RoutedSignalEndsTheTransfer) {
  struct Stop {};
  process::signals::install(SIGUSR2, [](int) { throw Stop{}; });
  test_support::HostilePeer hang(test_support::HostilePeer::Kind::hang);
  std::thread sender([&] {
    if (test_support::wait_for([&] { return hang.connections() > 0; }))
      ::kill(::getpid(), SIGUSR2);
  });
  EXPECT_THROW(post_multipart(hang.http_url(), {{"a", "b"}}, {}, {},
                              {std::chrono::seconds(60), std::chrono::seconds(60)}),
               Stop);
  sender.join();
  process::signals::restore(SIGUSR2);
}

}  // namespace
}  // namespace korvo::http
