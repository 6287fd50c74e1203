// Read access to the live report, for summaries built while the run goes on.
// Stand-in for the host framework's report explorer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/reporter/client.h"
#include "platform/results/result.h"
#include "platform/value/value.h"

namespace korvo::reporter {

// One section of the report as it stood when it was read (a snapshot).
class ReportSection {
 public:
  explicit ReportSection(Value record) : record_(std::move(record)) {}

  // The "id" and "name" fields of the section's opening (none when absent).
  Value id() const { return record_.get("id"); }
  Value name() const { return record_.get("name"); }
  Value type() const { return record_.get("type"); }
  // Empty while the section is open.
  std::optional<results::Result> result() const;
  // Child sections in report order.
  std::vector<ReportSection> sections() const;
  // Details in the order they were added, and the extras (a dict).
  Value details() const { return record_.get("details", Value::list()); }
  Value extra() const { return record_.get("extra", Value::dict()); }
  // The whole record: opening and closing fields, "idlist", "sections" (the
  // child records), "result", "details", "extra".
  const Value& record() const { return record_; }

 private:
  Value record_;
};

// Built on a report client; every call reads the report anew, so the explorer
// follows the live report. Reading through a closed client raises ReportError.
class Explorer {
 public:
  explicit Explorer(std::shared_ptr<ReportClient> client);

  // The test suite; empty before one was started.
  std::optional<ReportSection> testsuite() const;
  // The suite's top sections (plug-in sections and tasks) in report order, each
  // with its own sections.
  std::vector<ReportSection> tasks() const;

 private:
  std::shared_ptr<ReportClient> client_;
};

}  // namespace korvo::reporter
