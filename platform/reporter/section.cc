/*
 * Turns a section's opening, additions and closing into report client calls; additions and closing
 * name no section and land on the client's innermost open one, so a child must be stopped before
 * its parent is used again.
 */
#include "platform/reporter/section.h"

namespace korvo::reporter {

void BaseSectionReporter::start() {
  if (auto c = client()) c->start_section(Value::dict({{"id", section_->section_id()}}));
}

// The result comes from section_result() alone, so a failure behind the exception must already
// show there.
void BaseSectionReporter::stop(std::exception_ptr) {
  if (auto c = client())
    c->stop_section(Value::dict({{"result", section_->section_result().to_value()}}));
}

void BaseSectionReporter::add_detail(const Value& detail) {
  if (auto c = client()) c->add_detail(detail);
}

void BaseSectionReporter::add_extra(const Value& kwargs) {
  if (auto c = client()) c->add_extra(kwargs);
}

// The parent link is set even when null is returned. The new reporter is not started, and points
// to both child and this one, which must outlive it.
std::unique_ptr<SectionReporter> BaseSectionReporter::open_child(Section& child) {
  child.parent = section_;
  if (!client()) return nullptr;
  return std::make_unique<SectionReporter>(child, this);
}

std::unique_ptr<SectionReporter> BaseSectionReporter::testcase(Section& c) { return open_child(c); }
std::unique_ptr<SectionReporter> BaseSectionReporter::section(Section& c) { return open_child(c); }
std::unique_ptr<SectionReporter> BaseSectionReporter::steps(Section& c) { return open_child(c); }
std::unique_ptr<SectionReporter> BaseSectionReporter::child(Section& c) { return open_child(c); }

}  // namespace korvo::reporter
