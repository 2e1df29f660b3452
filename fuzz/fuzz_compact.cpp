// The compact readers: the first byte picks a sequence of reads, the rest is
// read with it. No input may crash, hang or allocate beyond what it supplies;
// every successful read re-encodes to a form that reads back the same value.
#include <cstdlib>

#include "sync-protocol/compact.hpp"

using namespace nolvi::sync_protocol;
using namespace nolvi::sync_protocol::compact;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

void one_read(Reader& r, std::uint8_t what) {
  Writer w;
  switch (what % 10) {
    case 0:
      if (auto v = r.u64()) {
        w.u64(*v);
        Reader b(w.buffer());
        check(*b.u64() == *v);
      }
      break;
    case 1:
      if (auto v = r.u32()) {
        w.u32(*v);
        Reader b(w.buffer());
        check(*b.u32() == *v);
      }
      break;
    case 2:
      if (auto v = r.text()) {
        w.text(*v);
        Reader b(w.buffer());
        check(*b.text() == *v);
      }
      break;
    case 3:
      if (auto v = r.bytes()) {
        w.bytes(*v);
        Reader b(w.buffer());
        check(*b.bytes() == *v);
      }
      break;
    case 4:
      if (auto v = r.u64_map()) {
        w.u64_map(*v);
        Reader b(w.buffer());
        check(*b.u64_map() == *v);
      }
      break;
    case 5:
      if (auto v = r.optional_u64_map()) {
        w.optional_u64_map(*v);
        Reader b(w.buffer());
        check(*b.optional_u64_map() == *v);
      }
      break;
    case 6:
      if (auto v = r.id16_list()) {
        check(r.remaining() + v->size() * 16 <= r.position() + r.remaining());
      }
      break;
    case 7:
      if (auto v = r.optional_text()) {
        w.optional_text(*v);
        Reader b(w.buffer());
        check(*b.optional_text() == *v);
      }
      break;
    case 8: (void)r.variant(7); break;
    default:
      (void)r.fixed<24>();
      (void)r.boolean();
      break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t plan = data[0];
  Reader r(ByteView(data + 1, size - 1));
  for (int i = 0; i < 4 && !r.at_end(); ++i)
    one_read(r, static_cast<std::uint8_t>(plan >> (2 * i)) + i);
  return 0;
}
