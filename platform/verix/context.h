// Test identifiers: the identity under which a section (a device clean, a
// testcase) is reported.
// Stand-in for the host framework's test identifiers.
#pragma once

#include <memory>
#include <string>

namespace korvo::verix {

class TestableId {
 public:
  explicit TestableId(std::string text, std::shared_ptr<const TestableId> parent = nullptr)
      : text_(std::move(text)), parent_(std::move(parent)) {}

  const std::string& text() const { return text_; }
  // The identity this one is nested under (the plug-in's); null for none.
  const std::shared_ptr<const TestableId>& parent() const { return parent_; }
  // The text alone: a section already sits beneath its parent in the report,
  // so its id repeats nothing of the parent's.
  const std::string& str() const { return text_; }

 private:
  std::string text_;
  std::shared_ptr<const TestableId> parent_;
};

// A reporter that reports beneath a plug-in: sections opened beneath it take
// the plug-in's identity as the parent of theirs. Reporters without a plug-in
// do not implement this.
class PluginHolder {
 public:
  virtual ~PluginHolder() = default;
  // Null when the plug-in is not set.
  virtual std::shared_ptr<const TestableId> plugin() const = 0;
};

}  // namespace korvo::verix
