// The report facility: server, client, explorer and section reporters.
// Stand-in for the host framework's report facility.
#pragma once

#include "platform/reporter/client.h"    // IWYU pragma: export
#include "platform/reporter/explorer.h"  // IWYU pragma: export
#include "platform/reporter/section.h"   // IWYU pragma: export
#include "platform/reporter/server.h"    // IWYU pragma: export
