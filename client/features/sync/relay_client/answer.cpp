/*
 * Turns a decoded batch answer into something its caller can act on: the verdict becomes success
 * or an error, a page id leads to that page's result, and a refusal reason becomes a word for
 * messages.
 */
#include <algorithm>

#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/pipeline.hpp"

namespace nolvi::features::sync::relay_client {

Result<void> check_batch_answer(const relay_client::BatchResponse& answer) {
  using V = relay_client::BatchVerdict;
  switch (answer.verdict) {
    case V::Ok: return {};
    case V::CursorOverAdvanced:
      return std::unexpected(
          CommandError::sync("relay returned cursor_over_advanced to a non-poll request"));
    case V::ForeignVault:
      return std::unexpected(
          CommandError::sync("relay reports this vault is owned by another account"));
    case V::PushWithheld:
      return std::unexpected(
          CommandError::sync("relay returned push_withheld to a non-push request"));
    case V::Refused:
      // Of the verdicts handled here, this one alone passes on the relay's own text, taken from
      // the answer's `sentence`; the others map to fixed errors.
      return std::unexpected(relay_client::fault::unrecognised_refusal(answer.sentence));
    case V::WriteRefused: return std::unexpected(CommandError::write_refused());
  }
  return {};
}

Result<const relay_client::PageResult*> find_page_result(
    const std::vector<relay_client::PageResult>& results, const relay_client::Id16& page) {
  auto it = std::ranges::find_if(results, [&](const auto& r) { return r.page == page; });
  if (it == results.end())
    return std::unexpected(
        CommandError::sync("relay omitted the requested page from its batch response"));
  // Points into the caller's `results`, so it holds only while that vector lives and is not
  // changed; fetch_page_targeted uses it while its local answer is still in scope.
  return &*it;
}

std::string_view refusal_debug_name(relay_client::UploadRefusalReason reason) {
  using R = relay_client::UploadRefusalReason;
  switch (reason) {
    case R::Equivocation: return "Equivocation";
    case R::Gap: return "Gap";
    case R::Quota: return "Quota";
    case R::Mismatch: return "Mismatch";
    case R::Other: return "Other";
  }
  return "Other";
}

}  // namespace nolvi::features::sync::relay_client
