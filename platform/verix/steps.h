// Steps: the named stages a cleaner (or a testcase) goes through, kept in
// the order they started, each with its result and, when the container
// records it, the place in the code that started it.
// Stand-in for the host framework's steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "platform/reporter/section.h"
#include "platform/results/result.h"
#include "platform/value/value.h"

namespace korvo::verix {

// Where a step was started: file name and line number, either unknown.
struct StepSource {
  std::optional<std::string> name{};
  std::optional<std::int64_t> location{};

  friend bool operator==(const StepSource&, const StepSource&) = default;
};

// One step. It is a report section of its own, beneath the section of its
// container's parent; a nested container is built with the step as parent.
class Step : public reporter::Section {
 public:
  Step(std::string name, Value kwargs, reporter::Section* parent_section);

  const std::string& name() const { return name_; }
  // The settings the step was started with (a mapping).
  const Value& kwargs() const { return kwargs_; }

  results::Result result = results::Passed;
  std::optional<StepSource> source{};

  std::string section_id() const override { return name_; }
  results::Result section_result() const override { return result; }

 private:
  std::string name_;
  Value kwargs_;
};

class Steps {
 public:
  // `parent`: the section the steps belong to (a worker, a testcase, a step).
  explicit Steps(reporter::Section* parent = nullptr) : parent_(parent) {}
  virtual ~Steps();
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  reporter::Section* parent() const { return parent_; }

  // Starts the step `name` with the settings `kwargs` (a mapping, none for
  // none; TypeError for anything else, and nothing is started). The step
  // lives as long as the container. `caller` is where start() was called,
  // filled in at the call site; this container keeps no record of it, a
  // derived one may.
  virtual Step& start(const std::string& name, const Value& kwargs = {},
                      std::source_location caller = std::source_location::current());

  std::size_t size() const { return steps_.size(); }
  bool empty() const { return steps_.empty(); }
  Step& operator[](std::size_t i) const { return *steps_.at(i); }

  class iterator {
   public:
    using Inner = std::vector<std::unique_ptr<Step>>::const_iterator;
    explicit iterator(Inner it) : it_(it) {}
    Step& operator*() const { return **it_; }
    Step* operator->() const { return it_->get(); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    Inner it_;
  };
  iterator begin() const { return iterator(steps_.begin()); }
  iterator end() const { return iterator(steps_.end()); }

 private:
  reporter::Section* parent_;
  std::vector<std::unique_ptr<Step>> steps_;
};

}  // namespace korvo::verix
