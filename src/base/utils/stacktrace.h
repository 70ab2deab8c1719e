#pragma once

#include <string>
#include <vector>

namespace utils {

/// The return addresses of a thread's stack at one moment, symbolised on demand.
class StackTrace {
 public:
  /// The stack of the most recent throw on this thread (recorded at the throw itself,
  /// so it leads to the throwing function); empty when nothing was thrown yet.
  static StackTrace LastThrown();

  bool Empty() const { return frames_.empty(); }
  /// One line per frame, innermost first: "#0 ns::Fn(int)+0x1c (/path/binary)".
  std::string ToString() const;

 private:
  std::vector<void*> frames_;
};

/// The raw frames recorded at this thread's most recent throw.
void* const* LastThrowFrames(int& count);

}  // namespace utils
