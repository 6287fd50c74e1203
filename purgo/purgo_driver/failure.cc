// Failure reports: the failure message, where it is shown, and the error e-mail.

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/argparse/argparse.h"
#include "platform/errors/errors.h"
#include "platform/secrets/secrets.h"
#include "platform/utils/argv.h"
#include "platform/utils/email.h"
#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

namespace {

std::string read_domain() {
  const char* d = std::getenv(DOMAIN_VARIABLE);
  return d && *d ? d : DEFAULT_DOMAIN;
}

// A login name that can stand before "@" as it is.
bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// USER when it holds a plain name, else the password database's name of the
// effective user; empty when neither gives one.
std::string mail_user() {
  if (const char* u = std::getenv("USER"); u && is_plain_name(u)) return u;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      is_plain_name(found->pw_name)) {
    return found->pw_name;
  }
  return {};
}

bool shown_bare(std::exception_ptr e, const std::string& exception_str) {
  if (exception_type_name(e) == "ArgsParseError") return true;
  if (exception_str.find("ArgsParseError") != std::string::npos) return true;
  // The bring-up manager's worker-creation failure carries the construction
  // error's own text: shown as it is.
  return exception_type_name(e) == "FailedToCreateBringupWorker";
}

}  // namespace

const std::string DOMAIN = read_domain();

log::Logger& logger() {
  static log::Logger& l = log::get_logger("korvo.purgo.purgo_driver");
  return l;
}

std::vector<std::string>& sys_argv() { return utils::argv::sys_argv(); }

namespace {

// The failure message of `exception`; `text` is its message, "" when none.
std::string failure_message(std::exception_ptr exception, const std::string& text) {
  const std::string exception_text = format_exception(exception);
  if (!text.empty()) {
    return fmt::format(
        "Purgo has failed at an early stage (main) with the following error:\r\n\r\n"
        "{}\n{}",
        text, exception_text);
  }
  return "Purgo has failed at an early stage (main).\n" + exception_text;
}

// Shows and mails the failure; the message, and with it the traceback, is
// built only when it is shown, mailed or `kept` for the caller (who mails
// it), secrets masked.
std::string report_failure(std::exception_ptr exception, bool send_email, bool kept) {
  const std::string exception_str = exception_message(exception);
  const bool bare = shown_bare(exception, exception_str);
  std::string msg;
  if (kept || !bare || send_email)
    msg = secrets::mask_command_text(failure_message(exception, exception_str));

  if (bare) {
    std::fputs((secrets::mask_command_text(exception_str) + "\n").c_str(), stdout);
    std::fflush(stdout);
  } else {
    logger().error(msg);
  }

  if (send_email) {
    try {
      send_email_to_user(msg);
    } catch (const std::exception&) {
      logger().error("Failed to send email.");
    }
  }
  return msg;
}

}  // namespace

std::string process_exception(std::exception_ptr exception, bool send_email) {
  return report_failure(exception, send_email, true);
}

void report_exception(std::exception_ptr exception, bool send_email) {
  report_failure(exception, send_email, false);
}

int exit_code_of(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const SystemExit& e) {
    return e.code;
  } catch (const KeyboardInterrupt&) {
    std::fputs("KeyboardInterrupt\n", stderr);
    return 130;
  } catch (const Interruption& e) {
    std::fprintf(stderr, "%s\n", e.type_name().c_str());
    return 1;
  } catch (...) {
    std::fputs(secrets::mask_command_text(format_exception(exception)).c_str(), stderr);
    return 1;
  }
}

bool detail::no_mail_requested(const std::vector<std::string>& argv) {
  // Up to "--", after which nothing is an option.
  for (std::size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    if (argv[i] == "-no_mail" || argv[i] == "--no-mail") return true;
  }
  return false;
}

void send_user_mail(const std::string& subject, const std::string& text) {
  const std::string user = mail_user();
  if (user.empty()) {
    logger().warning("Not sending the e-mail: the login name of the user is unknown.");
    return;
  }
  const std::string address = user + "@" + DOMAIN;
  const std::string body =
      fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\n\r\n{}", address, address, subject, text);
  utils::email::EmailMsg(address, address, subject, body).send();
}

void send_email_to_user(const std::string& msg) {
  send_user_mail(fmt::format("{} Report -- Error", detail::program_name()), msg);
}

}  // namespace korvo::purgo::purgo_driver
