// The report section of one device's clean, opened by the device's clean
// worker in its forked process and sent through the run reporter's client.
#pragma once

#include <exception>
#include <string>

#include "platform/clean/bases/bases.h"
#include "platform/reporter/section.h"
#include "platform/results/result.h"
#include "platform/topology/topology.h"
#include "platform/value/value.h"
#include "platform/verix/context.h"

namespace korvo::purgo::reporter::reporter {

// What a device section reads of the worker it reports; every field is read
// anew at each use, so the section reports the worker as it is then.
class DeviceCleanSection : public ::korvo::reporter::Section {
 public:
  virtual const verix::TestableId& uid() const = 0;
  virtual const clean::bases::BaseCleaner& cleaner() const = 0;
  virtual const std::string& logfile() const = 0;
  virtual results::Result result() const = 0;
  virtual bool result_rollup() const = 0;
  virtual const topology::Device& device() const = 0;
};

// Every operation sends only when the reporter has a client (the parent's);
// without one it sends nothing, and that is never an error. Nothing is
// caught: a failure of the client reaches the worker.
class PurgoDeviceReporter : public ::korvo::reporter::BaseSectionReporter {
 public:
  explicit PurgoDeviceReporter(DeviceCleanSection& worker,
                               const ::korvo::reporter::ParentReporter* parent = nullptr)
      : BaseSectionReporter(worker, parent) {}

  // The worker's log file.
  std::string logfile() const override;
  void taskresults(::korvo::reporter::Section&) override {}
  // Opens the section: "type" "Device", "id", "cleaner", "logfile", and
  // "description" when the cleaner has documentation text.
  void start() override;
  // Closes it with "result", "result_rollup" (only when false) and
  // "device_clean" (only when the device has clean data). The exception that
  // ended the section, if any, is ignored.
  void stop(std::exception_ptr exc = nullptr) override;
  void add_detail(const Value& detail) override;
  // `kwargs`: a mapping of the extras (the worker sends {"clean_retry": ...}).
  void add_extra(const Value& kwargs) override;

  // The child-section operations (testcase, section, steps, child) and their
  // parent linking are the base's, unchanged.

 private:
  const DeviceCleanSection& worker() const {
    return static_cast<const DeviceCleanSection&>(section());
  }
};

}  // namespace korvo::purgo::reporter::reporter
