/*
 * Turns the server's report tree into section objects: testsuite() and tasks() fetch the whole
 * tree anew on each call, while a section reads only the record it holds.
 */
#include "platform/reporter/explorer.h"

namespace korvo::reporter {

std::optional<results::Result> ReportSection::result() const {
  Value r = record_.get("result");
  if (r.is_none()) return std::nullopt;
  return results::Result::from_value(r);
}

std::vector<ReportSection> ReportSection::sections() const {
  std::vector<ReportSection> out;
  Value children = record_.get("sections");
  if (!children.is_list()) return out;
  for (const Value& c : children.as_list())
    if (c.is_dict()) out.emplace_back(c);
  return out;
}

Explorer::Explorer(std::shared_ptr<ReportClient> client) : client_(std::move(client)) {
  if (!client_) throw ValueError("An explorer needs a report client");
}

std::optional<ReportSection> Explorer::testsuite() const {
  // get_report() flushes first, so an error the server reported for an earlier pipelined record
  // can be thrown here.
  Value suite = client_->get_report().get("testsuite");
  if (!suite.is_dict()) return std::nullopt;
  return ReportSection(suite);
}

std::vector<ReportSection> Explorer::tasks() const {
  auto suite = testsuite();
  // Direct children only; a missing suite and one without sections both give an empty list.
  return suite ? suite->sections() : std::vector<ReportSection>{};
}

}  // namespace korvo::reporter
