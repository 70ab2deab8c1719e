#pragma once

namespace web {

/// True once the process was asked to stop: from then on it is no longer ready for new
/// work (/readyz says so), though it still finishes what it has.
bool ShuttingDown();
/// Marks the process as stopping; called once by the stop-signal handling.
void BeginShutdown();

}  // namespace web
