#pragma once
// Overwriting a plain string that held a secret before its memory goes
// back, for the few places a secret must pass through one (a reply line on
// its way to the socket):
//
//   std::string line = make_line(words);
//   send(line);
//   base::wipe_string(line);  // bytes and spare room zeroed, then emptied

#include <string.h>

#include <string>

namespace nolvi::base {

inline void wipe_string(std::string& text) noexcept {
  text.resize(text.capacity());
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace nolvi::base
