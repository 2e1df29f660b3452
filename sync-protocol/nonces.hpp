#pragma once
// Fresh random nonces for sealing, drawn from the operating system's secure
// random source a batch at a time: a round seals thousands of frames, and
// one system call for each was a measurable part of it. Every nonce handed
// out is 24 bytes read from the source that no other caller was or will be
// handed: each thread keeps its own batch and a batch is never read twice.
// A child made by fork() drops the batch it inherited unread, so parent and
// child never seal under the same nonce.
//
//   Nonce nonce = nonces::fresh();
//   Bytes sealed = seal::seal_frame(key, nonce, ...);

#include "sync-protocol/bytes.hpp"

namespace nolvi::sync_protocol::nonces {

// Nonces a thread draws from the source in one read.
inline constexpr std::size_t BATCH = 64;

// A nonce no earlier call in this process or its parent returned, and
// unpredictable: the next of this thread's batch, refilled when spent or
// when the process has forked since it was filled.
Nonce fresh();

}  // namespace nolvi::sync_protocol::nonces
