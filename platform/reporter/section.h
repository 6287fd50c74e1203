// Section reporters: the objects that report one section (a device clean, a
// testcase) through the report client of the reporter they hang beneath.
// Stand-in for the host framework's section reporters.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "platform/reporter/client.h"
#include "platform/results/result.h"
#include "platform/value/value.h"

namespace korvo::reporter {

// Anything section reporters can be opened beneath (a run-level reporter, a
// section reporter): it lends them its report client.
class ParentReporter {
 public:
  virtual ~ParentReporter() = default;
  // Null when there is no client (nothing is then sent).
  virtual std::shared_ptr<ReportClient> report_client() const = 0;
};

// An object that is reported as a section.
class Section {
 public:
  virtual ~Section() = default;
  // The section's "id" in the report.
  virtual std::string section_id() const = 0;
  // The result the section closes with.
  virtual results::Result section_result() const { return results::Passed; }

  // The enclosing section, set when a reporter opens this one beneath its own.
  Section* parent = nullptr;
};

class SectionReporter;

// Reports `section` through the client of `parent` (looked up at each use, so
// a forked child uses the client as it is in the child). Every operation does
// nothing when there is no client.
class BaseSectionReporter : public ParentReporter {
 public:
  explicit BaseSectionReporter(Section& section, const ParentReporter* parent = nullptr)
      : section_(&section), parent_(parent) {}

  Section& section() const { return *section_; }
  const ParentReporter* parent() const { return parent_; }
  // The report client, or null when this reporter has none.
  std::shared_ptr<ReportClient> client() const {
    return parent_ ? parent_->report_client() : nullptr;
  }
  std::shared_ptr<ReportClient> report_client() const override { return client(); }

  virtual std::string logfile() const { return {}; }
  virtual void taskresults(Section&) {}
  // Opens the section: "id" = the section's id.
  virtual void start();
  // Closes the section with the section's result; the exception (if any) that
  // ended it is not reported here.
  virtual void stop(std::exception_ptr exc = nullptr);
  virtual void add_detail(const Value& detail);
  virtual void add_extra(const Value& kwargs);

  // Child sections: each sets the child's parent to this reporter's section and
  // returns a reporter for the child, or null when there is no client.
  // (A class that overrides one of these and still reads section() needs
  // `using BaseSectionReporter::section;`.)
  virtual std::unique_ptr<SectionReporter> testcase(Section& child);
  virtual std::unique_ptr<SectionReporter> section(Section& child);
  virtual std::unique_ptr<SectionReporter> steps(Section& child);
  virtual std::unique_ptr<SectionReporter> child(Section& child);

 protected:
  std::unique_ptr<SectionReporter> open_child(Section& child);

 private:
  Section* section_;
  const ParentReporter* parent_;
};

// The reporter of a nested section: the base behaviour, as a class of its own.
class SectionReporter : public BaseSectionReporter {
 public:
  using BaseSectionReporter::BaseSectionReporter;
};

}  // namespace korvo::reporter
