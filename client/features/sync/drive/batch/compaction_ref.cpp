/*
 * Rewrites a relay blob reference as a compaction reference: the seal becomes the blob's id and
 * the total length its number.
 */
#include "client/features/sync/drive/batch/batch.hpp"

namespace nolvi::features::sync::drive::batch {

replica::drain::CompactionRef compaction_ref_of(const relay_client::BlobRef& served) {
  replica::drain::CompactionRef out;
  out.cut = served.cut;
  out.blob.kind = served.kind;
  out.blob.id = served.seal;
  out.blob.number = served.total_len;
  out.blob.nonce = served.nonce;
  // Without a cut the frontier stays as default-constructed.
  if (served.cut) out.blob.frontier = served.cut->counts;
  return out;
}

}  // namespace nolvi::features::sync::drive::batch
