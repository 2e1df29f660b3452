#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "client/platform/shell/call_reader.hpp"

// Reading a call line of the command channel while it is still arriving:
// each `advance` walks on over what came since its last call, as far as
// bytes still to come cannot change what it found, so that a long line is
// mostly read by the time its end arrives (a page's byte list is read
// while its client still sends it). `finish` reads the whole line, going
// on from there, and answers as read_call_line does. Each text handed in
// begins with the one before; the walk never looks at the last few bytes
// of an unfinished one, so a line handed to `finish` without the "\r" its
// client ended it with still begins with them.
//
//   CallScan scan;
//   while (/* no newline yet */) { receive(line); scan.advance(line); }
//   CallLine call = std::move(scan).finish(line, max_nesting);
namespace nolvi::platform::shell {

class CallScan {
 public:
  CallScan();
  ~CallScan();
  CallScan(CallScan&&) noexcept;
  CallScan& operator=(CallScan&&) noexcept;

  // `expected`, when known, is about how long the whole line will be (a
  // client's next save is mostly as long as its last): a byte list's room
  // is taken for that much at once.
  void advance(std::string_view arrived, std::size_t expected = 0);
  CallLine finish(std::string_view text, std::size_t max_nesting) &&;
  // The memory the values read so far hold.
  std::size_t held() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nolvi::platform::shell
