// The task reports of a run and the run report e-mail.

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/datastructures/datastructures.h"
#include "platform/log/banner.h"
#include "platform/secrets/secrets.h"
#include "platform/taskora/report.h"
#include "purgo/purgo_driver/purgo_driver.h"
#include "purgo/reporter/standalone.h"

namespace korvo::purgo::purgo_driver {

namespace {

// Turns the reporter's test results into two texts, a summary with one row per section and a
// details text with one tree per task, and builds the run's mail from them.
// generate_task_email_reports() stores both texts in the driver; detailed_clean_email_report()
// later reads them with the upload links and the failure message, and the sending method mails the
// result. The stored texts are optional, so a mail can be built even if the first step never ran.
constexpr const char* EMPTY_REPORT = "Empty - did something go wrong?";
constexpr int STR_LIMIT = 70;

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, so a char goes through unsigned
  // char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void PurgoMain::generate_task_email_reports() {
  std::vector<std::string> summary_entries;
  std::vector<std::string> detail_trees;
  // Without a reporter or a report client there is nothing to read: both
  // texts say so, and the run's mail still goes out.
  std::optional<korvo::reporter::Explorer> testsuite;
  if (reporter) testsuite = reporter->details();
  if (testsuite) {
    for (const korvo::reporter::ReportSection& task : testsuite->tasks()) {
      const std::string task_label = task.id().str() + ": " + task.name().str();
      datastructures::TreeNode task_tree(task_label);
      for (const korvo::reporter::ReportSection& section : task.sections()) {
        const std::string label = task_label + "." + section.id().str();
        const auto result = section.result();
        // Task id "T1", name "clean" and section id "setup" give the label "T1: clean.setup". A
        // section without a result shows as "NONE", since the fallback is upper-cased too.
        summary_entries.push_back(taskora::format_result_row(log::str_shortener(label, STR_LIMIT),
                                                             upper(result ? result->str() : "None"),
                                                             STR_LIMIT));
        taskora::build_report_tree(section, task_tree);
      }
      // The tree is rendered only after the loop has handed it every section of the task.
      detail_trees.push_back(task_tree.str());
    }
  }
  std::string summary = join(summary_entries, "\n");
  std::string details = join(detail_trees, "\n");
  // Each text falls back on its own: tasks without sections leave the summary empty whatever the
  // details hold.
  task_summary = summary.empty() ? EMPTY_REPORT : summary;
  task_details = details.empty() ? EMPTY_REPORT : details;
}

// An empty msg means the run succeeded; any other text selects the error subject and is placed
// under the exceptions banner.
std::pair<std::string, std::string> PurgoMain::detailed_clean_email_report(
    const std::string& msg) const {
  const std::string lodex_banner = log::banner("Lodex URL");
  const std::string pandor_banner = log::banner("Pandor URL");
  const std::string plugin_exception = log::banner("!!! Plugin Exceptions !!!");
  const std::string task_details_banner = log::banner("Task Result Details");
  const std::string task_summary_banner = log::banner("Task Result Summary");
  // A service's link is shown, never a password it may carry.
  const std::string lodex_log_link =
      result_urls.contains("lodex") ? secrets::mask_url_credentials(result_urls.at("lodex").str())
                                    : "Failed to upload Lodex log";
  const std::string pandor_log_link =
      result_urls.contains("pandor") ? secrets::mask_url_credentials(result_urls.at("pandor").str())
                                     : "Failed to upload Pandor log";
  // Still none when the run failed before the clean reported.
  const std::string summary = task_summary.value_or(EMPTY_REPORT);
  const std::string details = task_details.value_or(EMPTY_REPORT);

  const bool failed = !msg.empty();
  std::vector<std::string> pieces;
  auto tasks = [&] {
    for (const std::string* p : {&task_summary_banner, &summary, &task_details_banner, &details})
      pieces.push_back(*p);
  };
  if (no_upload) {
    // Assigning replaces the whole list, so this must come before tasks() appends to it.
    if (failed) pieces = {plugin_exception, msg};
    tasks();
  } else if (result_urls.size() > 0) {
    pieces = {pandor_banner, pandor_log_link, lodex_banner, lodex_log_link};
    if (failed) {
      pieces.push_back(plugin_exception);
      pieces.push_back(msg);
    }
    tasks();
  } else if (failed) {
    // With no upload result at all, a failed run's mail leaves out the task texts.
    pieces = {ERROR_BODY, plugin_exception, msg};
  } else {
    pieces = {ERROR_BODY};
    tasks();
  }
  if (archive_not_written) pieces.push_back(*archive_not_written);
  const std::string program = detail::program_name();
  std::string subject =
      failed ? fmt::format("{} Report -- Error", program) : fmt::format("{} Report", program);
  // A failed run with upload results joins 4 + 2 + 4 = 10 pieces, or 11 with the archive note,
  // with a blank line between them.
  return {std::move(subject), join(pieces, "\n\n")};
}

void PurgoMain::send_detailed_clean_email_report_to_user(const std::string& msg) {
  const auto [subject, text] = detailed_clean_email_report(msg);
  // Nothing is caught here; run_sequence() logs a failed send and still runs the cleanup.
  send_user_mail(subject, text);
}

}  // namespace korvo::purgo::purgo_driver
