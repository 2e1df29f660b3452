#pragma once

// A successor root published by another device with the predecessor
// certificate a case writes: a good one, and one wrong in each way the
// lineage check must refuse. Used by the tests that have this device take
// such a root, directly and through a scheduled round.
//
//   for (const CertCase& c : kCertCases) {
//     auto next = publish_successor(relay, store, sync, "v1", wrapping, capability,
//                                   generation, predecessor, c.cert);
//     ... this device takes the root the relay binds `generation` to
//   }

#include <gtest/gtest.h>

#include <string_view>

#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::keys::testing::lineage_certificates {

enum class Cert { Good, OtherKey, OtherRoot, PredecessorMissing, WrongOrder };

struct CertCase {
  std::string_view name;
  Cert cert;
  bool certified;
};

inline constexpr CertCase kCertCases[] = {
    {"good certificates", Cert::Good, true},
    {"a certificate sealed under another key", Cert::OtherKey, false},
    {"a certificate naming another root", Cert::OtherRoot, false},
    {"a chain without the predecessor", Cert::PredecessorMissing, false},
    {"a chain in the wrong order", Cert::WrongOrder, false},
};

inline sync_protocol::Id16 filled_id(std::uint8_t b) {
  sync_protocol::Id16 id;
  id.fill(b);
  return id;
}

// `root`'s certificate of succeeding `predecessor`, sealed under the
// lineage key of `root_key`, as `cert` writes it.
inline sync_protocol::Bytes predecessor_certificate(Cert cert, const sync_protocol::Key& root_key,
                                                    const sync_protocol::Id16& predecessor,
                                                    const sync_protocol::Id16& root) {
  namespace seal = sync_protocol::seal;
  namespace derive = sync_protocol::derive;
  seal::LineageRecord record{
      {seal::LineageSubject::Kind::Root, predecessor}, root, {predecessor, root}};
  sync_protocol::Key lineage_key = derive::lineage_key(root_key);
  switch (cert) {
    case Cert::Good: break;
    case Cert::OtherKey: {
      sync_protocol::Key other;
      for (std::size_t i = 0; i < other.size(); ++i) other.data()[i] = 0x13;
      lineage_key = derive::lineage_key(other);
      break;
    }
    case Cert::OtherRoot:
      record.head = filled_id(0x77);
      record.chain = {predecessor, filled_id(0x77)};
      break;
    case Cert::PredecessorMissing: record.chain = {filled_id(0x66), root}; break;
    case Cert::WrongOrder: record.chain = {root, predecessor}; break;
  }
  sync_protocol::Nonce nonce{};
  nonce.fill(9);
  return seal::seal_lineage_entry(lineage_key, nonce, record);
}

struct Successor {
  sync_protocol::Id16 root{};
  // The data key of the generation bound to the successor.
  sync_protocol::Key generation_key;
};

// The device holding `local`'s root `predecessor` publishes a minted
// successor root carrying the certificate `cert` writes (through the
// unfinished-publish marker, as an enable that certifies its lineage
// does), and the relay binds the fresh `generation` to it.
inline Successor publish_successor(relay_client::SharedRelayClient& relay,
                                   kernel::account::AccountStore& store, db::SyncDb& sync,
                                   std::string_view local, const sync_protocol::Key& wrapping,
                                   const sync_protocol::Key& capability,
                                   const sync_protocol::Id16& generation,
                                   const sync_protocol::Id16& predecessor, Cert cert) {
  namespace seal = sync_protocol::seal;
  namespace derive = sync_protocol::derive;
  Successor out;
  auto minted = onboarding::mint_vault_root(wrapping, predecessor);
  EXPECT_TRUE(minted);
  if (!minted) return out;
  const transition::RootPublish publish{minted->root, minted->wrapped_root, generation,
                                        kernel::account::KeySource::Derived, predecessor};
  auto sealed = decode_sealed_key_blob(publish.wrapped_root);
  EXPECT_TRUE(sealed);
  if (!sealed) return out;
  auto root_key = seal::open_root_key(wrapping, publish.root, *sealed);
  EXPECT_TRUE(root_key);
  if (!root_key) return out;
  auto stored = transition::store_pending_transition(
      store, local,
      transition::CertifiedEnable{
          publish, predecessor_certificate(cert, *root_key, predecessor, publish.root)});
  EXPECT_TRUE(stored) << stored.error().message();
  auto guard = relay.lock();
  auto published = keys::lineage::resume_root_publish(*guard, sync, store, local, wrapping);
  EXPECT_TRUE(published) << published.error().message();
  if (published) {
    EXPECT_EQ(published->kind, keys::lineage::RootPublishResume::Kind::Settled);
  }
  out.root = publish.root;
  out.generation_key = derive::generation_key(*root_key, generation);
  auto bound = keys::fenced::bind_vault_root(
      store, *guard, capability,
      keys::fenced::Binding{generation, publish.root,
                            derive::write_capability(out.generation_key)});
  EXPECT_TRUE(bound) << bound.error().message();
  return out;
}

}  // namespace nolvi::features::sync::keys::testing::lineage_certificates
