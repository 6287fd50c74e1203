// The task reports of a run's e-mail: one summary row per section and one
// result tree per task.
// Stand-in for the host framework's task reports.
#pragma once

#include <string>
#include <string_view>

#include "platform/datastructures/datastructures.h"
#include "platform/reporter/explorer.h"

namespace korvo::taskora {

// One summary row, filled by name: `name` padded with dots to `max_len`, then
// the result.
inline constexpr const char* TEST_RESULT_ROW = "{name:.<{max_len}} {result}";

// Fills TEST_RESULT_ROW.
std::string format_result_row(std::string_view name, std::string_view result, int max_len);

// Adds under `node` the section's line ("<id>: <RESULT>", the result in upper
// case, "NONE" while the section is open) with its child sections under it.
void build_report_tree(const reporter::ReportSection& section, datastructures::TreeNode& node);

}  // namespace korvo::taskora
