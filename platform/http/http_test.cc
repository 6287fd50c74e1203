#include "platform/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "tests/support/fake_http.h"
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

}  // namespace
}  // namespace korvo::http
