#include "platform/curl/curl.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/errors/errors.h"
#include "tests/support/support.h"

namespace korvo::curl {
namespace {

bool curl_loaded() {
  void* handle = ::dlopen(SONAME, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

// Other tests of this program load libcurl, and a loaded library stays, so
// the check runs in a fresh copy of the program that runs this test alone
// (the "threadsafe" style of death tests re-executes the program), reaped
// before the expectation returns.
TEST(Curl, NotLoadedUntilFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool before = curl_loaded();
        const std::string text = easy_strerror(CURLE_OK);
        std::fprintf(stderr, "loaded before: %s; first call: %s; loaded after: %s\n",
                     before ? "yes" : "no", text.c_str(), curl_loaded() ? "yes" : "no");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::HasSubstr("loaded before: no; first call: No error; loaded after: yes\n"));
}

TEST(Curl, LoadFailuresNameTheLibraryOrTheMissingCall) {
  try {
    Library::open("libkorvo-no-such-library.so.0");
    FAIL() << "a missing library loaded";
  } catch (const OSError& e) {
    EXPECT_NE(e.message().find("cannot load libkorvo-no-such-library.so.0: "), std::string::npos)
        << e.message();
  }
  try {
    Library::open("libc.so.6");
    FAIL() << "a library without curl's calls was accepted";
  } catch (const OSError& e) {
    EXPECT_NE(e.message().find("libc.so.6 cannot be used: it has no curl_global_init"),
              std::string::npos)
        << e.message();
  }
}

// A transfer keeps the bounds it is given (the low-speed one is 30 s by
// default) unless a test of the built programs shortens them: the variables
// never lengthen a bound and take only a positive whole number.
TEST(Watchdog, TestVariablesOnlyShortenTheBounds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(LOW_SPEED_TIME, std::chrono::seconds(30));
  const struct {
    const char* value;
    milliseconds idle, low_speed;
  } cases[] = {
      {"", milliseconds(10000), milliseconds(30000)},
      {"3000", milliseconds(3000), milliseconds(3000)},
      {"12000", milliseconds(10000), milliseconds(12000)},
      {"3600000", milliseconds(10000), milliseconds(30000)},
      {"0", milliseconds(10000), milliseconds(30000)},
      {"-5", milliseconds(10000), milliseconds(30000)},
      {"2s", milliseconds(10000), milliseconds(30000)},
      {" 2000", milliseconds(10000), milliseconds(30000)},
      {"99999999999999999999", milliseconds(10000), milliseconds(30000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const test_support::ScopedEnv idle(TEST_IDLE_VARIABLE, c.value);
    const test_support::ScopedEnv low_speed(TEST_LOW_SPEED_VARIABLE, c.value);
    const Watchdog watchdog(std::chrono::seconds(10));
    EXPECT_EQ(watchdog.idle(), c.idle);
    EXPECT_EQ(watchdog.low_speed_time(), c.low_speed);
  }
}

// A multipart upload to a loopback server goes through every call the upload
// path uses, with its arguments in the places libcurl expects them.
TEST(Curl, MultipartUpload) {
  httplib::Server server;
  std::string received;
  server.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& [name, file] : req.files)
      received += name + "|" + file.filename + "|" + file.content_type + "|" + file.content + "\n";
    res.status = 201;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  // A folder of its own: another run of this program may be uploading beside it.
  const test_support::TempDir dir;
  const std::string path = dir.write("upload.txt", "file body");
  Easy easy(easy_init());
  ASSERT_TRUE(easy);
  Mime form(mime_init(easy.get()));
  curl_mimepart* part = mime_addpart(form.get());
  EXPECT_EQ(mime_name(part, "meta"), CURLE_OK);
  EXPECT_EQ(mime_data(part, "{\"a\": 1}", CURL_ZERO_TERMINATED), CURLE_OK);
  EXPECT_EQ(mime_type(part, "application/json"), CURLE_OK);
  part = mime_addpart(form.get());
  EXPECT_EQ(mime_name(part, "archive"), CURLE_OK);
  EXPECT_EQ(mime_filedata(part, path.c_str()), CURLE_OK);
  EXPECT_EQ(mime_filename(part, "results.zip"), CURLE_OK);
  Slist headers(slist_append(nullptr, "X-Korvo-Test: 1"));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload";
  easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  easy_setopt(easy.get(), CURLOPT_MIMEPOST, form.get());
  easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  easy_setopt(easy.get(), CURLOPT_TIMEOUT, 10L);
  easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = easy_perform(easy.get());
  long status = 0;
  easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  easy.reset();  // closes the connection, which the server would keep waiting on
  // The listening socket queued the request before the thread ran, so the
  // thread may start late; stop() only takes effect on a running server.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  server.stop();
  serving.join();

  ASSERT_EQ(rc, CURLE_OK) << easy_strerror(rc);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(received,
            "archive|results.zip|text/plain|file body\n"
            "meta||application/json|{\"a\": 1}\n");
}

}  // namespace
}  // namespace korvo::curl
