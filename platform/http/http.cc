#include "platform/http/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/curl/curl.h"
#include "platform/errors/errors.h"
#include "platform/secrets/secrets.h"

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

// The body, up to MAX_REPLY_BYTES; a longer one ends the transfer (a short
// write makes libcurl give up), so a hostile reply never fills the memory.
struct Body {
  std::string text;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->text.size() + size * n > MAX_REPLY_BYTES) {
    body->too_large = true;
    return 0;
  }
  body->text.append(data, size * n);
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

// The origin of an absolute http(s) URL: scheme, host and port, lower case,
// the port filled in from the scheme when the URL names none.
std::string origin_of(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string host(authority);
  std::string port;
  const std::size_t bracket = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + host + ":" + port;
}

std::string shown(std::string_view url) { return secrets::mask_url_credentials(url); }

// What one request of a possibly redirected exchange gave.
struct Hop {
  long status_code = 0;
  std::string reason;
  Body body;
  std::string redirect_url;  // where a 3xx reply points, absolute; empty when none
  std::string effective_url;
};

}  // namespace

Value Response::json() const {
  try {
    return to_value(Json::parse(text));
  } catch (const Json::exception& e) {
    throw ValueError(std::string("response is not JSON: ") + e.what());
  }
}

namespace {

// One request, without following a redirect: a POST of the form (`post`), or
// a GET of the address a 301, 302 or 303 reply named.
Hop perform(const std::string& url, bool post, const std::vector<Field>& fields,
            const std::vector<FilePart>& files, curl_slist* header_list,
            const Timeouts& timeouts) {
  curl::Easy easy(curl::easy_init());
  if (!easy) throw OSError("cannot initialise the HTTP transport");
  CURL* c = easy.get();
  curl::Mime mime;
  std::vector<Reader> readers;
  if (post) {
    mime.reset(curl::mime_init(c));
    if (!mime) throw OSError("cannot build the request body");
    for (const auto& [name, value] : fields) {
      if (!value) continue;
      curl_mimepart* part = curl::mime_addpart(mime.get());
      curl::mime_name(part, name.c_str());
      curl::mime_data(part, value->data(), value->size());
    }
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
  }

  Hop hop;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl::Watchdog watchdog(timeouts.idle, timeouts.low_speed_time);
  curl::easy_setopt(c, CURLOPT_URL, url.c_str());
  curl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by post_multipart itself, which checks the origin.
  curl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (post)
    curl::easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  else
    curl::easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl::easy_setopt(c, CURLOPT_HTTPHEADER, header_list);
  curl::easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl::easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(&hop.body));
  curl::easy_setopt(c, CURLOPT_HEADERFUNCTION, read_header);
  curl::easy_setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(&hop.reason));
  curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  watchdog.install(c, timeouts.connect);

  const CURLcode rc = curl::easy_perform(c);
  watchdog.dispatch_signal();
  const std::string why = shown(errbuf[0] != '\0' ? errbuf : curl::easy_strerror(rc));
  switch (watchdog.ended()) {
    case curl::Watchdog::Ended::idle:
      throw TimeoutError("no response from " + shown(url) + " for " +
                         std::to_string(watchdog.idle().count()) + " ms");
    case curl::Watchdog::Ended::too_slow:
      throw TimeoutError("transfer too slow with " + shown(url) + ": fewer than " +
                         std::to_string(curl::LOW_SPEED_BYTES) + " bytes a second for " +
                         std::to_string(watchdog.low_speed_time().count()) + " ms");
    case curl::Watchdog::Ended::signal:
      throw OSError("request to " + shown(url) + " interrupted by a signal");
    case curl::Watchdog::Ended::no:
      break;
  }
  if (hop.body.too_large)
    throw OSError("reply larger than 1 MiB from " + shown(url));
  if (rc == CURLE_OPERATION_TIMEDOUT) throw TimeoutError("cannot connect to " + shown(url) + ": " + why);
  if (rc != CURLE_OK) throw OSError("request to " + shown(url) + " failed: " + why);
  curl::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status_code);
  char* effective = nullptr;
  curl::easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  hop.effective_url = effective != nullptr ? effective : url;
  char* redirect = nullptr;
  curl::easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect != nullptr) hop.redirect_url = redirect;
  return hop;
}

}  // namespace

Response post_multipart(const std::string& url, const std::vector<Field>& fields,
                        const std::vector<FilePart>& files, const std::vector<Header>& headers,
                        const Timeouts& timeouts) {
  if (!http_scheme(url)) throw ValueError("not an http or https URL: '" + shown(url) + "'");
  curl::Slist header_list;
  for (const auto& [name, value] : headers) {
    check_header_text("header name", name);
    check_header_text("header value", value);
    curl_slist* next = curl::slist_append(header_list.get(), (name + ": " + value).c_str());
    if (next == nullptr) throw OSError("out of memory building the request headers");
    header_list.release();
    header_list.reset(next);
  }

  // A redirect is followed only within the origin the caller named: the
  // form (the archive, the token) never goes to another scheme, host or
  // port, and an https exchange never falls back to http.
  const std::string origin = origin_of(url);
  std::string current = url;
  bool post = true;
  for (int redirects = 0;; ++redirects) {
    Hop hop = perform(current, post, fields, files, header_list.get(), timeouts);
    const bool redirected = hop.status_code >= 300 && hop.status_code < 400 &&
                            !hop.redirect_url.empty();
    if (redirected) {
      if (origin_of(hop.redirect_url) != origin)
        throw OSError("redirect from " + shown(current) + " to another origin refused: " +
                      shown(hop.redirect_url));
      if (redirects == MAX_REDIRECTS)
        throw OSError("more than " + std::to_string(MAX_REDIRECTS) + " redirects from " +
                      shown(url));
      // As browsers do: 307 and 308 repeat the request, the others turn it
      // into a GET of the new address.
      if (hop.status_code != 307 && hop.status_code != 308) post = false;
      current = hop.redirect_url;
      continue;
    }
    Response response;
    response.status_code = hop.status_code;
    response.reason = std::move(hop.reason);
    response.text = std::move(hop.body.text);
    response.url = std::move(hop.effective_url);
    response.ok = response.status_code < 400;
    return response;
  }
}

}  // namespace korvo::http
