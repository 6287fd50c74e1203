// A scripted HTTP service on 127.0.0.1 for upload tests: each request gets the
// next scripted reply (the last one repeats), after its delay; every request is
// recorded with its headers and its multipart parts in the order they came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvo::test_support {

struct FakeReply {
  int status = 200;
  std::string body;
  // Waited before answering; cut short when the service stops.
  std::chrono::milliseconds delay{0};
  std::string content_type = "application/json";
  // Sent as the Location header when not empty (a redirect).
  std::string location;
  // The reply's body is `body` followed by the request's headers, one
  // "Name: value" line each, as an error page that echoes the request does.
  bool echo = false;
};

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::vector<RecordedPart> parts;                  // in order
  std::string body;                                 // when not multipart
  // The value of the first header of that name, compared without case.
  std::string header(const std::string& name) const;
  // The names of the parts, in the order they came.
  std::vector<std::string> part_names() const;
};

class FakeHttpService {
 public:
  explicit FakeHttpService(std::vector<FakeReply> replies = {FakeReply{}});
  ~FakeHttpService();  // stops the service and joins its thread
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/upload") const;
  std::vector<RecordedRequest> requests() const;
  // Scripts the replies anew (a reply that names the service's own address).
  void set_replies(std::vector<FakeReply> replies);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace korvo::test_support
