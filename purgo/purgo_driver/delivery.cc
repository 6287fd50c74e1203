// Results delivery: archives, uploads and the run report e-mail.

#include "purgo/purgo_driver/purgo_driver.h"

namespace korvo::purgo::purgo_driver {

void PurgoMain::upload_results_to_quenta_if_required() {
  if (!options.get("result_postback_token").truthy()) return;
  // The results-service upload arrives with the results delivery.
}

void PurgoMain::upload_results() {
  // The log-archive uploads arrive with the results delivery.
}

void PurgoMain::generate_task_email_reports() {
  // The task reports arrive with the results delivery.
}

void PurgoMain::send_detailed_clean_email_report_to_user(const std::string& /*msg*/) {
  // The run report e-mail arrives with the results delivery.
}

}  // namespace korvo::purgo::purgo_driver
