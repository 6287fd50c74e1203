/*
 * Runs an httplib server on a thread of its own and answers POST, PUT and GET on any path from a
 * list of scripted replies. Those requests go through Impl::handle, which records the request,
 * picks its reply and waits out the delay. The replies, the recorded requests and the stop flag
 * are shared between the server's threads and the test, under one mutex.
 */
#include "tests/support/fake_http.h"

#include <httplib.h>
#include <strings.h>

#include <stdexcept>

namespace korvo::test_support {

// An empty string means a missing header or one with an empty value. The multimap sorts by exact
// bytes, so of two names that differ only in case `X-A` is found before `x-a`, whatever order they
// came in.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

std::vector<std::string> RecordedRequest::part_names() const {
  std::vector<std::string> out;
  for (const RecordedPart& part : parts) out.push_back(part.name);
  return out;
}

struct FakeHttpService::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<FakeReply> replies;
  std::vector<RecordedRequest> requests;

  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    if (reader == nullptr) {
      // A GET: nothing to read.
    } else if (req.is_multipart_form_data()) {
      (*reader)(
          [&](const httplib::MultipartFormData& part) {
            rec.parts.push_back({part.name, part.filename, {}});
            return true;
          },
          [&](const char* data, std::size_t len) {
            // httplib announces a part before its data, which may come in several chunks, so the
            // last part is the one to extend.
            rec.parts.back().content.append(data, len);
            return true;
          });
    } else {
      (*reader)([&](const char* data, std::size_t len) {
        rec.body.append(data, len);
        return true;
      });
    }
    FakeReply reply;
    {
      std::unique_lock lock(mu);
      const std::size_t i = requests.size();
      // The count of earlier requests is the index: with two replies, requests 0, 1 and 2 get
      // replies 0, 1 and 1. The count runs on across set_replies(). An empty list gives the
      // default 200.
      reply = replies.empty() ? FakeReply{} : replies[std::min(i, replies.size() - 1)];
      // Recorded before the delay, so a test can see the request while its client still waits.
      // wait_for gives up the mutex meanwhile, which lets requests() and other handlers go on.
      requests.push_back(std::move(rec));
      cv.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    res.status = reply.status;
    std::string body = reply.body;
    if (reply.echo)
      for (const auto& [k, v] : req.headers) body += k + ": " + v + "\n";
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    res.set_content(body, reply.content_type.c_str());
  }
};

FakeHttpService::FakeHttpService(std::vector<FakeReply> replies) : impl_(std::make_unique<Impl>()) {
  impl_->replies = std::move(replies);
  auto handler = [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) { impl_->handle(req, res, &reader); };
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  // A redirected POST may come back as a GET.
  impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res, nullptr);
  });
  // Bound before the thread starts, so that port() and url() hold once the constructor returns.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake HTTP service cannot bind");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() does nothing until the server runs: wait for it (bounded), or a
  // quick test's destructor would wait on accept() for ever.
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

FakeHttpService::~FakeHttpService() {
  {
    // Under the mutex, the flag cannot change between a handler's check of it and its sleep, so
    // notify_all misses none. Delayed handlers must wake first, as the join waits for them.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHttpService::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeHttpService::set_replies(std::vector<FakeReply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->replies = std::move(replies);
}

std::vector<RecordedRequest> FakeHttpService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace korvo::test_support
