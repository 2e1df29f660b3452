// Writes a vault's sync store the way a synced device leaves it, for
// end-to-end tests of the read-only tools that inspect one: the vault's
// sync id, its data key wrapped under the account's password keys, and
// registered pages. Reads one instruction a line from standard input:
//
//   page <path>      registers the path and takes its file's text in as
//                    the page's first edit (frames and starting point)
//   register <path>  registers the path alone
//   live <path>      registers the path with a live lifecycle register, as
//                    a page the device has synced holds
//
// With --device, "account.db" is opened too and this machine's actor id
// is minted there; without it the pages are written as actor 1 and no
// account store is made.
//
//   nolvi-seed-sync-store DATA VAULT_ID VAULT_FOLDER EMAIL PASSWORD [--device]

#include <cstdio>
#include <iostream>
#include <string>

#include "client/base/random.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "client/kernel/fs/read.hpp"
#include "sync-protocol/seal.hpp"

using namespace nolvi;
using namespace nolvi::features::sync;

namespace {

template <class Span>
void random_fill(Span& out) {
  base::secure_random(out.data(), out.size());
}

int fail(const std::string& what) {
  std::cerr << "nolvi-seed-sync-store: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    return fail("usage: DATA VAULT_ID VAULT_FOLDER EMAIL PASSWORD [--device]");
  }
  const std::filesystem::path data = argv[1];
  const std::string vault_id = argv[2];
  const std::filesystem::path folder = argv[3];
  const bool device = argc == 7 && std::string(argv[6]) == "--device";

  kernel::exhaustion::ExhaustionState exhaustion;
  std::uint64_t actor = 1;
  if (device) {
    auto accounts = account::open_or_degrade(data, exhaustion);
    auto minted = accounts->device_actor_id();
    if (!minted) return fail(minted.error().message());
    actor = *minted;
  }

  db::SyncDb store(data, exhaustion, false);
  sync_protocol::VaultId sync_vault{};
  random_fill(sync_vault);
  if (auto ok = store.store_vault_id(vault_id, sync_vault); !ok) return fail(ok.error().message());
  auto keys = credential::derive_wrapping_keys(argv[4], argv[5], 1);
  if (!keys) return fail(keys.error().message());
  std::array<std::uint8_t, 32> dek_bytes{};
  random_fill(dek_bytes);
  const sync_protocol::Key dek{std::span<const std::uint8_t, 32>(dek_bytes)};
  sync_protocol::Nonce nonce{};
  random_fill(nonce);
  auto sealed = sync_protocol::seal::seal_dek(keys->wrapping_key, nonce, sync_vault, dek);
  if (auto ok = store.store_wrapped_dek(vault_id, keys::encode_sealed_key(sealed)); !ok) {
    return fail(ok.error().message());
  }

  std::string verb, path;
  while (std::cin >> verb >> path) {
    auto page = store.ensure_page_id(vault_id, path);
    if (!page) return fail(page.error().message());
    if (verb == "register") continue;
    if (verb == "live") {
      auto reg = store.write_registry_entry(
          vault_id, db::RegisterChange{path, {100, 0}, 100, actor, *page, false}, std::nullopt,
          std::nullopt);
      if (!reg) return fail(reg.error().message());
      continue;
    }
    if (verb != "page") return fail("unknown instruction: " + verb);
    auto text = kernel::fs::read_in_vault(folder, path);
    if (!text) return fail(text.error().message());
    auto restored = replica::restore_page(store, vault_id, sync_vault, *page, actor, dek);
    if (!restored) return fail(restored.error().message());
    std::optional<replica::PageReplica> slot = std::move(*restored);
    if (auto ok = replica::ingest_page_edit(store, slot, dek, vault_id, *text); !ok) {
      return fail(ok.error().message());
    }
  }
  return 0;
}
