/*
 * Carries the report of a clean run from start to stop. Starting brings up a server, connects a
 * client to its socket and opens a suite with one plug-in section, beneath which the workers add
 * their device sections. Stopping reads the plug-in's record back to choose how to close it, then
 * generates the report and takes down client and server.
 */
#include "purgo/reporter/standalone.h"

#include <algorithm>
#include <cctype>

#include "platform/errors/errors.h"
#include "platform/results/result.h"

namespace korvo::purgo::reporter::standalone {

using korvo::reporter::Explorer;
using korvo::reporter::ReportClient;
using korvo::reporter::ReportClientArgs;
using korvo::reporter::ReportServer;
using korvo::reporter::ReportServerArgs;

log::Logger& logger() {
  static log::Logger& instance = log::get_logger("korvo.purgo.reporter.standalone");
  return instance;
}

namespace detail {

// The fixed ids go in first and truthy arguments are set over them: a result_id of "R7" replaces
// "Purgo", an empty Value leaves it.
StartRecords build_start_records(const std::optional<std::string>& logfile, const StartArgs& args) {
  Value suite = Value::dict({{"id", "Purgo"}, {"type", "CleanSuite"}});
  Value plugin = Value::dict({{"id", "Standalone-1"},
                              {"name", "Purgo"},
                              {"type", "Standalone"},
                              {"logfile", logfile ? Value(*logfile) : Value()}});
  if (args.result_id.truthy()) suite.set("id", args.result_id);
  if (args.name.truthy()) suite.set("name", args.name);
  if (args.testbed.truthy()) suite.set("testbed", args.testbed);
  if (args.clean_files.truthy()) plugin.set("clean_files", args.clean_files);
  if (args.submitter.truthy()) suite.set("submitter", args.submitter);
  if (args.user.truthy()) suite.set("user", args.user);
  if (args.cli.truthy()) suite.set("cli", args.cli);
  if (args.host.truthy()) suite.set("host", args.host);
  return {suite, plugin};
}

bool has_device_section(const Value& plugin_record,
                        const std::function<Value(const Value& id_list)>& fetch) {
  Value sections = plugin_record.get("sections");
  if (!sections.is_list()) return false;
  Value idlist = plugin_record.get("idlist", Value::list());
  for (const Value& entry : sections.as_list()) {
    Value record = entry;
    if (!entry.is_dict()) {
      // Built afresh for each entry: idlist ["Purgo", "Standalone-1"] and entry "r1" give
      // ["Purgo", "Standalone-1", "r1"].
      Value path = Value::list();
      if (idlist.is_list())
        for (const Value& id : idlist.as_list()) path.append(id);
      path.append(entry);
      record = fetch(path);
    }
    // A fetch that yields nothing usable gives an empty type, and the search goes on with the next
    // entry.
    Value type = record.truthy() && record.is_dict() ? record.get("type") : Value();
    if (!type.is_str()) continue;
    std::string lower = type.as_str();
    // Lower case lets the recorded "Device" match. The unsigned char parameter is needed because
    // tolower is undefined for most negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "device") return true;
  }
  return false;
}

}  // namespace detail

PurgoReporter::PurgoReporter(PurgoReporterArgs args)
    : directory(std::move(args.directory)), logfile(std::move(args.logfile)) {}

void PurgoReporter::start(const StartArgs& args) {
  logger().debug("Creating instance of Reporter Server");
  server = std::make_shared<ReportServer>(ReportServerArgs{.runtimedir = directory});
  server->start_server();
  // Read once the server has started; the client needs it to connect.
  socketpath = server->_socketpath();
  client = std::make_shared<ReportClient>(ReportClientArgs{.socketpath = *socketpath});
  client->connect();
  // The clean engine forks its workers after this; each reports its device
  // section through the client on a connection of its own.
  client->enable_forked();
  auto records = detail::build_start_records(logfile, args);
  client->start_testsuite(records.suite);
  client->start_plugin(records.plugin);
}

void PurgoReporter::stop() {
  if (!client) throw AttributeError("'NoneType' object has no attribute 'get_section'");
  // Without a path this gives the open section, so it must come before the plug-in is closed.
  Value plugin = client->get_section();
  bool device = detail::has_device_section(
      plugin, [this](const Value& id_list) { return client->get_section(id_list); });
  if (device)
    client->stop_plugin();
  else
    client->stop_plugin(Value::dict({{"result", results::Skipped.to_value()}}));
  // Closing runs from the inside out, and the server stops last because the client's calls depend
  // on it.
  client->stop_testsuite();
  client->generate_report();
  client->disable_forked();
  client->close();
  server->stop_server();
}

std::optional<Explorer> PurgoReporter::details() const {
  if (!client) return std::nullopt;
  return Explorer(client);
}

}  // namespace korvo::purgo::reporter::standalone
