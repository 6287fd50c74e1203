/*
 * Builds the opening and closing record of one device's clean from what the worker holds at that
 * moment, and passes these, with the details and extras sent in between, to the parent's client if
 * it has one.
 */
#include "purgo/reporter/reporter.h"

namespace korvo::purgo::reporter::reporter {

std::string PurgoDeviceReporter::logfile() const { return worker().logfile(); }

void PurgoDeviceReporter::start() {
  // The record is built before the client test, so a broken worker fails
  // here whether or not anything would be sent.
  const DeviceCleanSection& w = worker();
  Value record = Value::dict();
  record.set("type", "Device");
  record.set("id", w.uid().str());
  record.set("cleaner", w.cleaner().class_name());
  record.set("logfile", w.logfile());
  const std::string description = w.cleaner().description();
  if (!description.empty()) record.set("description", description);
  if (auto c = client()) c->start_section(record);
}

void PurgoDeviceReporter::stop(std::exception_ptr) {
  const DeviceCleanSection& w = worker();
  Value record = Value::dict();
  record.set("result", w.result().to_value());
  // A record without this key means the rollup was true, so its absence is no lost value.
  if (!w.result_rollup()) record.set("result_rollup", false);
  // An empty mapping is not truthy, so it leaves the key out.
  const Value& device_clean = w.device().clean();
  if (device_clean.truthy()) record.set("device_clean", device_clean);
  if (auto c = client()) c->stop_section(record);
}

void PurgoDeviceReporter::add_detail(const Value& detail) {
  if (auto c = client()) c->add_detail(detail);
}

void PurgoDeviceReporter::add_extra(const Value& kwargs) {
  if (auto c = client()) c->add_extra(kwargs);
}

}  // namespace korvo::purgo::reporter::reporter
