#pragma once
// SHA-256 (OpenSSL), one-shot and streaming.

#include <string_view>

#include "sync-protocol/bytes.hpp"

namespace nolvi::sync_protocol {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(ByteView data);
  Sha256& update(std::string_view text);
  // Finishes the hash; the object must not be updated afterwards.
  Digest finish();

 private:
  void* ctx_;
};

Digest sha256(ByteView data);

}  // namespace nolvi::sync_protocol
