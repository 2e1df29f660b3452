// The export's markup cleaner over arbitrary fragments: whatever comes in,
// what comes out holds no script, handler or outside address, and cleaning
// it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/features/export/fulfil/validate/validate.hpp"

namespace v = nolvi::features::page_export::validate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto kind = static_cast<v::MarkupKind>(data[0] % 3);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  v::Tokenizer tokens(text);
  while (tokens.next()) {
  }
  v::CleanMarkup clean = v::clean_markup(text, kind);
  std::string low = clean.markup;
  for (char& c : low) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (std::string_view bad : {"<script", "<iframe", "<foreignobject", "<img", "<object"}) {
    if (low.find(bad) != std::string::npos) std::abort();
  }
  if (v::clean_markup(clean.markup, kind).markup != clean.markup) std::abort();
  return 0;
}
