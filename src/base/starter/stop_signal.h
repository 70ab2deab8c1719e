#pragma once

namespace starter {

/// Blocks until the first stop signal came, and marks the process as serving, so from
/// then on that signal starts a graceful stop instead of ending the process at once.
/// Returns at once when the signal has already come.
void WaitForStopSignal();

}  // namespace starter
