/*
 * Runs both uploads against fake HTTP services and checks what was sent, what came back and which
 * error ends a bad call. The environment is set before each upload, because the code under test
 * reads the service's address from it on every call. The cases cover a good reply, an HTTP error,
 * a slow service and calls refused before anything is sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/norvale/uploadlodex.h"
#include "platform/norvale/uploadpandor.h"
#include "tests/support/fake_http.h"
#include "tests/support/support.h"

namespace korvo::norvale {
namespace {

using test_support::FakeHttpService;
using test_support::FakeReply;

TEST(Norvale, EachServicePostsTheArchiveFileOnce) {
  test_support::TempDir dir;
  const std::string path = dir.write("Purgo_1.zip", "zip bytes");
  FakeHttpService lodex({FakeReply{200, R"({"log_viewer_link": "http://l/1"})"}});
  FakeHttpService pandor({FakeReply{200, R"({"result_url": "http://p/1"})"}});
  test_support::ScopedEnv l(uploadlodex::URL_VARIABLE, lodex.url());
  test_support::ScopedEnv p(uploadpandor::URL_VARIABLE, pandor.url());
  EXPECT_TRUE(uploadlodex::configured() && uploadpandor::configured());

  http::Response r = uploadlodex::upload_via_rest(path);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json().at("log_viewer_link").as_str(), "http://l/1");
  Value reply = uploadpandor::upload_via_rest(path);
  EXPECT_TRUE(reply.at("successful").truthy());
  EXPECT_EQ(reply.at("result_url").as_str(), "http://p/1");

  // Both uploads share one posting routine, so the same checks fit both. The part's filename is
  // the path's text after its last slash, so the temporary directory must not show up in it.
  for (const FakeHttpService* s : {&lodex, &pandor}) {
    auto reqs = s->requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].parts.size(), 1u);
    EXPECT_EQ(reqs[0].parts[0].filename, "Purgo_1.zip");
    EXPECT_EQ(reqs[0].parts[0].content, "zip bytes");
  }
}

TEST(Norvale, FailedPandorReplyNamesWhereAndWhy) {
  test_support::TempDir dir;
  const std::string path = dir.write("a.zip", "x");
  // The body is not JSON, but that plays no part here: with a status of 503 the reply is never
  // parsed, so result_url stays out of the dict.
  FakeHttpService pandor({FakeReply{503, "busy"}});
  test_support::ScopedEnv p(uploadpandor::URL_VARIABLE, pandor.url("/up"));
  Value reply = uploadpandor::upload_via_rest(path);
  EXPECT_FALSE(reply.at("successful").truthy());
  EXPECT_EQ(reply.at("upload_url").as_str(), pandor.url("/up"));
  EXPECT_EQ(reply.at("status_code").as_int(), 503);
  EXPECT_EQ(reply.at("reason").as_str(), "Service Unavailable");
  EXPECT_FALSE(reply.contains("result_url"));
}

// The services' bounds scaled down tenfold: the low-speed bound (30 s) holds
// while bytes flow, the answer may take up to the idle bound (60 s).
TEST(Norvale, AServiceMayThinkUpToItsAnswerBound) {
  const http::Timeouts scaled{std::chrono::seconds(1), std::chrono::seconds(6),
                              std::chrono::seconds(3)};
  test_support::TempDir dir;
  const std::string path = dir.write("big.zip", std::string(100000, 'z'));
  // A wait of 4 s is over the 3 s low-speed bound and under the 6 s idle bound, so it succeeds
  // only if the low-speed bound does not cut off a silent wait. A wait of 30 s exceeds both.
  const struct {
    std::chrono::milliseconds thinks;
    bool answered;
  } cases[] = {{std::chrono::seconds(4), true}, {std::chrono::seconds(30), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thinks.count());
    FakeHttpService lodex({FakeReply{200, R"({"log_viewer_link": "http://l/1"})", c.thinks}});
    FakeHttpService pandor({FakeReply{200, R"({"result_url": "http://p/1"})", c.thinks}});
    test_support::ScopedEnv l(uploadlodex::URL_VARIABLE, lodex.url());
    test_support::ScopedEnv p(uploadpandor::URL_VARIABLE, pandor.url());
    if (c.answered) {
      EXPECT_TRUE(uploadlodex::upload_via_rest(path, -1, scaled).ok);
      EXPECT_TRUE(uploadpandor::upload_via_rest(path, -1, scaled).at("successful").truthy());
      continue;
    }
    for (const auto& upload : std::vector<std::function<void()>>{
             [&] { uploadlodex::upload_via_rest(path, -1, scaled); },
             [&] { uploadpandor::upload_via_rest(path, -1, scaled); }}) {
      // The message is checked as well as the type, so the error is caught by hand; reaching the
      // line after the upload is itself a failure.
      try {
        upload();
        ADD_FAILURE() << "a silent service was waited for";
      } catch (const TimeoutError& e) {
        EXPECT_THAT(e.message(), ::testing::HasSubstr("no response from"));
        // 6000 ms is the scaled idle bound, which shows that this bound ended the wait and not the
        // 3 s one.
        EXPECT_THAT(e.message(), ::testing::HasSubstr("for 6000 ms"));
      }
    }
  }
}

TEST(Norvale, NonePathOrNoServiceIsAValueError) {
  // An empty value counts as not configured. The address is looked up before the file is used, so
  // the archive named below need not exist.
  test_support::ScopedEnv l(uploadlodex::URL_VARIABLE, "");
  EXPECT_FALSE(uploadlodex::configured());
  EXPECT_THROW(uploadlodex::upload_via_rest("/tmp/x.zip"), ValueError);
  // With an address set, the missing path is the only cause left for the ValueError.
  test_support::ScopedEnv p(uploadpandor::URL_VARIABLE, "http://127.0.0.1:1/");
  EXPECT_THROW(uploadpandor::upload_via_rest(std::nullopt), ValueError);
}

}  // namespace
}  // namespace korvo::norvale
