#include "platform/http/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/curl/curl.h"
#include "platform/errors/errors.h"

namespace korvo::http {

namespace {

using Json = nlohmann::ordered_json;

Value to_value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return Value();
    case Json::value_t::boolean:
      return Value(j.get<bool>());
    case Json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return Value(j.get<double>());
    case Json::value_t::string:
      return Value(j.get<std::string>());
    case Json::value_t::array: {
      Value list = Value::list();
      for (const Json& item : j) list.append(to_value(item));
      return list;
    }
    case Json::value_t::object: {
      Value dict = Value::dict();
      for (auto it = j.begin(); it != j.end(); ++it) dict.set(Value(it.key()), to_value(*it));
      return dict;
    }
    default:
      return Value();
  }
}

void check_header_text(std::string_view what, std::string_view text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw ValueError(std::string(what) + " must not hold CR, LF or NUL");
}

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Keeps the reason phrase of the last status line (the final response's).
std::size_t read_header(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    auto* reason = static_cast<std::string*>(user);
    reason->clear();
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      std::string_view r = line.substr(sp2 + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
      reason->assign(r);
    }
  }
  return size * n;
}

struct Reader {
  std::string_view data;
  std::size_t offset = 0;
};

std::size_t read_part(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Reader*>(user);
  std::size_t k = std::min(size * n, r->data.size() - r->offset);
  std::memcpy(buffer, r->data.data() + r->offset, k);
  r->offset += k;
  return k;
}

int seek_part(void* user, curl_off_t offset, int origin) {
  auto* r = static_cast<Reader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > r->data.size())
    return CURL_SEEKFUNC_FAIL;
  r->offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

bool http_scheme(const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8))
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

Value Response::json() const {
  try {
    return to_value(Json::parse(text));
  } catch (const Json::exception& e) {
    throw ValueError(std::string("response is not JSON: ") + e.what());
  }
}

Response post_multipart(const std::string& url, const std::vector<Field>& fields,
                        const std::vector<FilePart>& files, const std::vector<Header>& headers,
                        const Timeouts& timeouts) {
  if (!http_scheme(url)) throw ValueError("not an http or https URL: '" + url + "'");
  curl::Slist header_list;
  for (const auto& [name, value] : headers) {
    check_header_text("header name", name);
    check_header_text("header value", value);
    curl_slist* next = curl::slist_append(header_list.get(), (name + ": " + value).c_str());
    if (next == nullptr) throw OSError("out of memory building the request headers");
    header_list.release();
    header_list.reset(next);
  }

  curl::Easy easy(curl::easy_init());
  if (!easy) throw OSError("cannot initialise the HTTP transport");
  CURL* c = easy.get();
  curl::Mime mime(curl::mime_init(c));
  if (!mime) throw OSError("cannot build the request body");
  for (const auto& [name, value] : fields) {
    if (!value) continue;
    curl_mimepart* part = curl::mime_addpart(mime.get());
    curl::mime_name(part, name.c_str());
    curl::mime_data(part, value->data(), value->size());
  }
  std::vector<Reader> readers;
  readers.reserve(files.size());
  for (const FilePart& f : files) {
    curl_mimepart* part = curl::mime_addpart(mime.get());
    curl::mime_name(part, f.name.c_str());
    if (f.path) {
      if (curl::mime_filedata(part, f.path->c_str()) != CURLE_OK)
        throw OSError("cannot read the file to upload: " + *f.path);
    } else {
      readers.push_back(Reader{f.data});
      curl::mime_data_cb(part, static_cast<curl_off_t>(f.data.size()), read_part, seek_part,
                         nullptr, &readers.back());
    }
    curl::mime_filename(part, f.filename.c_str());
    curl::mime_type(part, "application/octet-stream");
  }

  Response response;
  std::string reason;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl::Watchdog watchdog(timeouts.idle);
  curl::easy_setopt(c, CURLOPT_URL, url.c_str());
  curl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl::easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl::easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  curl::easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl::easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl::easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(&response.text));
  curl::easy_setopt(c, CURLOPT_HEADERFUNCTION, read_header);
  curl::easy_setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(&reason));
  curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  watchdog.install(c, timeouts.connect);

  const CURLcode rc = curl::easy_perform(c);
  if (watchdog.fired())
    throw TimeoutError("no response from " + url + " for " + std::to_string(timeouts.idle.count()) +
                       " ms");
  if (rc == CURLE_OPERATION_TIMEDOUT)
    throw TimeoutError("cannot connect to " + url + ": " +
                       (errbuf[0] != '\0' ? errbuf : curl::easy_strerror(rc)));
  if (rc != CURLE_OK)
    throw OSError("request to " + url +
                  " failed: " + (errbuf[0] != '\0' ? errbuf : curl::easy_strerror(rc)));
  curl::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status_code);
  char* effective = nullptr;
  curl::easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : url;
  response.reason = reason;
  response.ok = response.status_code < 400;
  return response;
}

}  // namespace korvo::http
