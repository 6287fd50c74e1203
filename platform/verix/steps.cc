/*
 * Builds steps and hands them out by reference, each held through its own pointer so that growth
 * of the container never moves it.
 */
#include "platform/verix/steps.h"

#include "platform/errors/errors.h"

namespace korvo::verix {

Step::Step(std::string name, Value kwargs, reporter::Section* parent_section)
    : name_(std::move(name)), kwargs_(std::move(kwargs)) {
  parent = parent_section;
}

Steps::~Steps() = default;

Step& Steps::start(const std::string& name, const Value& kwargs, std::source_location) {
  if (!kwargs.is_none() && !kwargs.is_dict())
    throw TypeError("step settings must be a mapping, not " + kwargs.type_name());
  // A given mapping stays shared with the caller, since copying a Value copies the handle.
  Value settings = kwargs.is_none() ? Value::dict() : kwargs;
  steps_.push_back(std::make_unique<Step>(name, std::move(settings), parent_));
  return *steps_.back();
}

}  // namespace korvo::verix
