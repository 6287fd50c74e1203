// Results delivery: the results-service upload and the log-archive uploads.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/norvale/uploadlodex.h"
#include "platform/norvale/uploadpandor.h"
#include "platform/process/signals.h"
#include "platform/secrets/secrets.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

const bool INTERNAL = norvale::uploadlodex::configured() && norvale::uploadpandor::configured();

namespace {

std::optional<std::string> option_text(const Value& options, const char* key) {
  Value v = options.get(key);
  if (v.is_none()) return std::nullopt;
  return v.str();
}

Value text_or_none(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// The most of a refused reply's body that goes to the log per attempt.
constexpr std::size_t kLoggedBodyBytes = 1024;

// A refused reply's body as it may be logged: every copy of the token (a
// service that echoes the request puts it in its error page) and every URL's
// user:password masked, then cut to kLoggedBodyBytes, never inside a UTF-8
// character.
std::string body_for_log(const std::string& body, const std::vector<std::string>& tokens) {
  std::string text = body;
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + std::strlen(secrets::MASK))) {
      text.replace(at, token.size(), secrets::MASK);
    }
  }
  text = secrets::mask_url_credentials(text);
  if (text.size() <= kLoggedBodyBytes) return text;
  std::size_t cut = kLoggedBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes in all)", text.substr(0, cut), body.size());
}

}  // namespace

std::optional<std::string> PurgoMain::results_token() const {
  if (std::optional<std::string> given = option_text(options, "result_postback_token"))
    return given;
  const char* entry = std::getenv(RESULT_POSTBACK_TOKEN_ENV);
  if (entry == nullptr || *entry == '\0') return std::nullopt;
  return std::string(entry);
}

std::string detail::authorization_of(std::string_view token) {
  std::string out;
  for (char c : token)
    if (c != '"') out += c;
  return out;
}

void PurgoMain::upload_results_to_quenta_if_required() {
  ensure_archive_name();
  const std::optional<std::string> results_zipfile_content = get_results_zipfile_content();
  const std::optional<std::string> token = results_token();
  if (!token) return;

  const std::string authorization = detail::authorization_of(*token);
  // It goes into a request header, where a line break would start headers of
  // its own: refused before anything is sent, and never shown.
  if (authorization.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw ValueError(
        "The results-service token holds a line break or NUL character; nothing was sent.");

  const std::string url = option_text(options, "result_postback_url").value_or("");
  const std::optional<std::string> related_id = option_text(options, "related_id");
  const std::vector<http::Header> auth_header{{"Authorization", authorization}};
  std::vector<http::FilePart> archive;
  if (results_zipfile_content)
    archive.push_back({"archive", "archive", *results_zipfile_content, std::nullopt});
  const http::Timeouts timeouts{delivery.upload_timeout, delivery.upload_timeout};
  auto wait = [this] {
    const std::chrono::seconds pause(QUENTA_UPLOAD_POST_FAILED_WAIT_SEC);
    if (delivery.sleep)
      delivery.sleep(pause);
    else
      process::signals::pause(std::chrono::duration<double>(pause).count());
  };
  const std::string result_text = text_or_none(result_id).str();

  for (int retry = 0; retry < QUENTA_UPLOAD_MAX_CONSECUTIVE_RETRIES; ++retry) {
    try {
      const auto gmt_seconds_since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();
      const std::vector<http::Field> data{{"result_id", result_id},
                                          {"related_id", related_id},
                                          {"time_stamp", std::to_string(gmt_seconds_since_epoch)}};
      Value data_value = Value::dict();
      for (const auto& [k, v] : data) data_value.set(k, text_or_none(v));
      logger().debug(fmt::format("Attempting upload for Quenta result {} ...", result_text));
      logger().debug(fmt::format("data = {}", data_value.str()));
      logger().debug(
          fmt::format("auth_header = {}", Value::dict({{"Authorization", "********"}}).str()));

      const http::Response resp = http::post_multipart(url, data, archive, auth_header, timeouts);
      if (!resp.ok) {
        logger().warning(fmt::format("Quenta upload attempt {} : non-OK response {} : {}",
                                     retry + 1, resp.status_code,
                                     body_for_log(resp.text, {*token, authorization})));
        wait();
        continue;
      }
      std::string log_viewer_text;
      try {
        const Value body = resp.json();
        if (body.is_dict() && body.contains("log_viewer_link")) {
          const Value link = body.at("log_viewer_link");
          if (link.truthy())
            log_viewer_text = "  Log viewer link : " + secrets::mask_url_credentials(link.str());
        }
      } catch (const std::exception&) {
        // A reply that is not a JSON object names no link; the upload succeeded all the same.
      }
      logger().info(
          fmt::format("Quenta upload succeeded for result {}.{}", result_text, log_viewer_text));
      return;
    } catch (const std::exception&) {
      logger().warning(fmt::format("Quenta upload attempt #{} failed : {}.", retry + 1,
                                   exception_message(std::current_exception())));
      wait();
    }
  }
  throw Exception("Quenta results upload failed.");
}

void PurgoMain::upload_results() {
  ensure_archive_name();
  if (!no_upload_lodex) {
    std::optional<http::Response> resp;
    try {
      resp = delivery.upload_via_rest_lodex
                 ? delivery.upload_via_rest_lodex(archive_name)
                 : norvale::uploadlodex::upload_via_rest(archive_name, archive_fd.get());
    } catch (const std::exception&) {
      logger().warning(fmt::format("Lodex log archive upload attempt failed: {}",
                                   exception_message(std::current_exception())));
    }
    if (resp) {
      if (resp->ok) {
        const Value result_url = resp->json().at("log_viewer_link");
        logger().info(fmt::format("Log archive successfully uploaded to: {}",
                                  secrets::mask_url_credentials(result_url.str())));
        result_urls.set("lodex", result_url);
      } else {
        logger().error(fmt::format("Could not upload to {} - got the following response:",
                                   secrets::mask_url_credentials(resp->url)));
        logger().error(fmt::format("{} - {}", resp->status_code, resp->reason));
      }
    }
  }
  if (!no_upload_pandor) {
    Value resp;
    try {
      resp = delivery.upload_via_rest_pandor
                 ? delivery.upload_via_rest_pandor(archive_name)
                 : norvale::uploadpandor::upload_via_rest(archive_name, archive_fd.get());
    } catch (const std::exception&) {
      logger().warning(fmt::format("Pandor log archive upload attempt failed: {}",
                                   exception_message(std::current_exception())));
      return;
    }
    if (resp.get("successful").truthy()) {
      const Value result_url = resp.at("result_url");
      logger().info(fmt::format("Log archive successfully uploaded to: {}",
                                secrets::mask_url_credentials(result_url.str())));
      result_urls.set("pandor", result_url);
    } else {
      logger().error(fmt::format("Could not upload to {} - got the following response:",
                                 secrets::mask_url_credentials(resp.at("upload_url").str())));
      logger().error(fmt::format("{} - {}", resp.at("status_code").str(), resp.at("reason").str()));
    }
  }
}

}  // namespace korvo::purgo::purgo_driver
