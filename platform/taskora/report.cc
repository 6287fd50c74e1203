#include "platform/taskora/report.h"

#include <fmt/format.h>

#include <cctype>

namespace korvo::taskora {

std::string format_result_row(std::string_view name, std::string_view result, int max_len) {
  return fmt::format(fmt::runtime(TEST_RESULT_ROW), fmt::arg("name", name),
                     fmt::arg("result", result), fmt::arg("max_len", max_len));
}

void build_report_tree(const reporter::ReportSection& section, datastructures::TreeNode& node) {
  const auto result = section.result();
  std::string text = result ? result->str() : "None";
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  datastructures::TreeNode& child = node.add_child(section.id().str() + ": " + text);
  for (const reporter::ReportSection& sub : section.sections()) build_report_tree(sub, child);
}

}  // namespace korvo::taskora
