// Plain-text e-mail through the site's SMTP relay.
// Stand-in for the host framework's e-mail.
#pragma once

#include <string>
#include <vector>

namespace korvo::utils::email {

// The relay is named by the environment variable KORVO_SMTP_URL (an smtp:// or
// smtps:// URL), "smtp://localhost:25" when it is not set or empty.
inline constexpr const char* SMTP_URL_VARIABLE = "KORVO_SMTP_URL";
inline constexpr const char* DEFAULT_SMTP_URL = "smtp://localhost:25";
// The relay must answer the connection in CONNECT_TIMEOUT_SECONDS and never
// stay silent for IDLE_TIMEOUT_SECONDS; a large message may take longer in all.
inline constexpr long CONNECT_TIMEOUT_SECONDS = 10;
inline constexpr long IDLE_TIMEOUT_SECONDS = 30;

class EmailMsg {
 public:
  EmailMsg(std::string from_addr, std::vector<std::string> to, std::string subject,
           std::string body);
  EmailMsg(std::string from_addr, std::string to, std::string subject, std::string body);

  // Sends the message: headers From, To, Subject (encoded when it is not
  // ASCII), Date and a UTF-8 plain-text content type, written once, then the
  // body with every line ended by CRLF. A body that begins with exactly the
  // block "From: <sender>\r\nTo: <recipients>\r\nSubject: <subject>\r\n\r\n"
  // (the block these headers stand for) is taken as already headed and the
  // block is not repeated; any other text stays body, so a body cannot add
  // headers. Raises ValueError before anything is sent when there is no
  // recipient or an address or the subject holds CR, LF or NUL, and OSError
  // (with the relay's or curl's message) when the relay cannot be reached in
  // CONNECT_TIMEOUT_SECONDS, stays silent for IDLE_TIMEOUT_SECONDS, or refuses
  // the message.
  void send() const;

  // The message text as it is handed to the relay (before the relay's own
  // dot-stuffing). Raises the same ValueError as send().
  std::string as_string() const;

  std::string from_addr;
  std::vector<std::string> to;
  std::string subject;
  std::string body;
};

}  // namespace korvo::utils::email
