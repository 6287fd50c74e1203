#include "platform/utils/email.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/curl/curl.h"
#include "platform/errors/errors.h"
#include "platform/log/timefmt.h"
#include "platform/secrets/secrets.h"
#include "platform/utils/utils.h"

namespace korvo::utils::email {

namespace {

void check_header_value(std::string_view what, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw ValueError(std::string(what) + " must not hold a line break or NUL");
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string base64(std::string_view in) {
  static const char* const A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += A[(n >> 18) & 63];
    out += A[(n >> 12) & 63];
    out += A[(n >> 6) & 63];
    out += A[n & 63];
  }
  if (i < in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += A[(n >> 18) & 63];
    out += A[(n >> 12) & 63];
    out += i + 1 < in.size() ? A[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Every line end (LF, CR or CRLF) as CRLF, and a CRLF at the end.
std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t nitems, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t room = size * nitems;
  std::size_t left = up->data->size() - up->offset;
  std::size_t n = left < room ? left : room;
  std::memcpy(buffer, up->data->data() + up->offset, n);
  up->offset += n;
  return n;
}

}  // namespace

EmailMsg::EmailMsg(std::string from_addr, std::vector<std::string> to, std::string subject,
                   std::string body)
    : from_addr(std::move(from_addr)),
      to(std::move(to)),
      subject(std::move(subject)),
      body(std::move(body)) {}

EmailMsg::EmailMsg(std::string from_addr, std::string to, std::string subject, std::string body)
    : EmailMsg(std::move(from_addr), std::vector<std::string>{std::move(to)}, std::move(subject),
               std::move(body)) {}

std::string EmailMsg::as_string() const {
  if (from_addr.empty()) throw ValueError("e-mail has no sender");
  if (to.empty()) throw ValueError("e-mail has no recipient");
  check_header_value("e-mail sender", from_addr);
  std::string to_line;
  for (const std::string& rcpt : to) {
    if (rcpt.empty()) throw ValueError("e-mail recipient is empty");
    check_header_value("e-mail recipient", rcpt);
    if (!to_line.empty()) to_line += ", ";
    to_line += rcpt;
  }
  check_header_value("e-mail subject", subject);

  std::string msg;
  msg += "From: " + from_addr + "\r\n";
  msg += "To: " + to_line + "\r\n";
  msg +=
      "Subject: " + (is_ascii(subject) ? subject : "=?utf-8?B?" + base64(subject) + "?=") + "\r\n";
  msg += "Date: " + log::format_time("%a, %d %b %Y %H:%M:%S %z", utils::get_time()) + "\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/plain; charset=utf-8\r\n";
  msg += "Content-Transfer-Encoding: 8bit\r\n";
  msg += "\r\n";
  // The block a caller may have written itself for these same headers.
  const std::string block =
      "From: " + from_addr + "\r\nTo: " + to_line + "\r\nSubject: " + subject + "\r\n\r\n";
  std::string_view text(body);
  if (text.substr(0, block.size()) == block) text.remove_prefix(block.size());
  msg += crlf_lines(text);
  return msg;
}

void EmailMsg::send() const {
  // Built (and checked) before any connection is made.
  const std::string message = as_string();

  const char* env = std::getenv(SMTP_URL_VARIABLE);
  const std::string url = env != nullptr && *env != '\0' ? env : DEFAULT_SMTP_URL;

  curl::Easy easy(curl::easy_init());
  if (!easy) throw OSError("cannot initialise the mail transport");

  curl::Slist rcpts;
  for (const std::string& rcpt : to) {
    curl_slist* next = curl::slist_append(rcpts.get(), ("<" + rcpt + ">").c_str());
    if (next == nullptr) throw OSError("out of memory building the recipient list");
    rcpts.release();
    rcpts.reset(next);
  }
  const std::string mail_from = "<" + from_addr + ">";
  Upload upload{&message};
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* c = easy.get();
  curl::easy_setopt(c, CURLOPT_URL, url.c_str());
  // The setting names a mail relay; nothing else may be reached through it.
  curl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl::easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl::easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts.get());
  curl::easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl::easy_setopt(c, CURLOPT_READDATA, &upload);
  curl::easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl::easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl::Watchdog watchdog{std::chrono::seconds(IDLE_TIMEOUT_SECONDS)};
  watchdog.install(c, std::chrono::seconds(CONNECT_TIMEOUT_SECONDS));
  // libcurl waits for the relay's last answer without calling the progress
  // callback, so a relay that drips it would hold the mail for ever: every
  // answer must be whole within the idle bound.
  const long idle_seconds =
      static_cast<long>(std::chrono::ceil<std::chrono::seconds>(watchdog.idle()).count());
  curl::easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, idle_seconds);
  curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl::easy_perform(c);
  watchdog.dispatch_signal();
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? errbuf : curl::easy_strerror(rc);
    switch (watchdog.ended()) {
      case curl::Watchdog::Ended::idle:
        why = "the relay sent nothing for " + std::to_string(idle_seconds) + " seconds";
        break;
      case curl::Watchdog::Ended::too_slow:
        why = "transfer too slow: fewer than " + std::to_string(curl::LOW_SPEED_BYTES) +
              " bytes a second for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                 watchdog.low_speed_time())
                                 .count()) +
              " seconds";
        break;
      case curl::Watchdog::Ended::signal:
        why = "interrupted by a signal";
        break;
      case curl::Watchdog::Ended::no:
        break;
    }
    throw OSError("Failed to send e-mail through " + secrets::mask_url_credentials(url) + ": " +
                  secrets::mask_url_credentials(why));
  }
}

}  // namespace korvo::utils::email
