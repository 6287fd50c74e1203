// The report of one clean run: the report server in the run directory, a
// report client shared with the forked clean workers, the clean suite and the
// standalone plug-in section under which every device clean is reported.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/log/log.h"
#include "platform/reporter/reporter.h"
#include "platform/value/value.h"

namespace korvo::purgo::reporter::standalone {

// "korvo.purgo.reporter.standalone".
log::Logger& logger();

struct PurgoReporterArgs {
  // Run-time directory handed to the report server.
  std::string directory;
  // Path of the task log, recorded in the plug-in section (also when none).
  std::optional<std::string> logfile{};
};

// Optional values of the report start. Each one is recorded only when its truth
// value is true, unchanged.
struct StartArgs {
  Value result_id{};    // replaces the suite id "Purgo"
  Value testbed{};      // suite
  Value clean_files{};  // plug-in section
  Value submitter{};    // suite
  Value user{};         // suite
  Value cli{};          // suite
  Value host{};         // suite
  Value name{};         // suite
};

class PurgoReporter : public korvo::reporter::ParentReporter {
 public:
  explicit PurgoReporter(PurgoReporterArgs args);

  // Starts the server, connects the client (enabled for forked workers) and
  // opens the "CleanSuite" suite and the "Standalone-1" plug-in section.
  void start(const StartArgs& args = {});
  // Closes the plug-in section (skipped when no device section was reported
  // under it) and the suite, generates the report, closes the client and stops
  // the server. AttributeError before start.
  void stop();
  // A new explorer over the live report; empty before start.
  std::optional<korvo::reporter::Explorer> details() const;

  // Device sections of the workers report through this client.
  std::shared_ptr<korvo::reporter::ReportClient> report_client() const override { return client; }

  std::string directory;
  std::optional<std::string> logfile{};
  std::shared_ptr<korvo::reporter::ReportServer> server;
  std::shared_ptr<korvo::reporter::ReportClient> client;
  std::optional<std::string> socketpath;  // set by start
};

namespace detail {
// The suite and plug-in records of a start, in their key order.
struct StartRecords {
  Value suite;
  Value plugin;
};
StartRecords build_start_records(const std::optional<std::string>& logfile, const StartArgs& args);
// Whether the plug-in record lists a device section, walking "sections" in
// order up to the first one; identifier entries are fetched with
// fetch(idlist + [entry]).
bool has_device_section(const Value& plugin_record,
                        const std::function<Value(const Value& id_list)>& fetch);
}  // namespace detail

}  // namespace korvo::purgo::reporter::standalone
