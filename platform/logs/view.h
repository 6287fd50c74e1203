// The host command line's log viewer ("korvo logs view DIR ..."): a small
// read-only HTTP server over a run directory's logs, running until it is
// terminated.
// Stand-in for the host framework's log viewer.
#pragma once

#include <string>
#include <vector>

namespace korvo::logs {

// Runs "logs view" with the words after "view"; returns the exit code. Serves
// until SIGTERM, SIGINT or SIGHUP arrives. With KORVO_LIVEVIEW_PARENT set to
// its parent's process id (as a run starts it), it leaves SIGINT to the run,
// which stops it once the clean has ended; it also ends when that parent
// dies, and does not start when the parent is already gone. The results-service
// callback of the run comes from --callback-url and --callback-token, else
// from KORVO_LIVEVIEW_CALLBACK_URL and KORVO_LIVEVIEW_CALLBACK_TOKEN, which is
// how a run hands them over: its command line is readable by every user.
int view_main(const std::vector<std::string>& args);

}  // namespace korvo::logs

// The same entry under a plain C name, for programs that load this library only
// when they serve logs (korvo's clean forks once per device, and every library
// loaded makes each fork dearer).
extern "C" int korvo_logs_view_main(const std::vector<std::string>* args);
