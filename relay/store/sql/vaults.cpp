// The store operations of roots and vaults: root records, bindings, labels, supersession, retire
// and hand-over.

#include "relay/store/sql/operations.hpp"

namespace nolvi::relay::sql {

// Reads a root for its owner. An unknown root and one of another account both give an empty
// result, so the caller cannot tell them apart.
auto SqlStore::root(std::int64_t account_id, const Id16& root)
    -> StoreResult<std::optional<RootRow>> {
  auto lease = read();
  auto owned = root_owner(root);
  if (!owned) return std::unexpected(owned.error());
  // An empty optional also differs from account_id, which is how the unknown root is caught here.
  if (*owned != account_id) return std::optional<RootRow>();
  return root_row(root);
}

// Publishes a new root or re-wraps one the account already has, optionally as the successor of an
// older root. Every check and write shares one transaction, so the ownership and limits tested are
// those the write relies on.
auto SqlStore::put_root(const RootWrite& w) -> StoreResult<RootWriteResult> {
  auto held = write();
  using K = RootWriteResult::Kind;
  return in_transaction([&]() -> StoreResult<RootWriteResult> {
    RootWriteResult out;
    const std::int64_t account = w.fence.account_id;
    // The capability comes first, so a caller without it learns nothing about fences, kits or
    // roots.
    auto ok = capability_ok(account, w.capability);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return RootWriteResult{K::CapabilityRefused, {}, {}};
    auto fenced = fence(w.fence);
    if (!fenced) return std::unexpected(fenced.error());
    if (fenced->refusal) return RootWriteResult{K::Fenced, *fenced->refusal, {}};
    auto kit = kit_fence(account, w.declared_kit_generation, w.kit_wrap);
    if (!kit) return std::unexpected(kit.error());
    if (*kit) return RootWriteResult{K::Kit, {}, **kit};
    auto owner = root_owner(w.root);
    if (!owner) return std::unexpected(owner.error());
    // A root value belongs to one account: if another holds it, the write stops before any lineage
    // is examined.
    if (*owner && **owner != account) return RootWriteResult{K::Foreign, {}, {}};
    if (w.link) {
      // succession only checks and writes nothing. Its links are recorded by link_both_ways, once
      // the new root's row exists.
      auto linked = succession(w, *owner);
      if (!linked || linked->kind != K::Stored) return linked;
      // This very succession, made before; a root a retire named as the
      // successor before it was published still goes in below.
      if (linked->other == w.root && *owner) return out;
    }
    if (*owner) {
      // A re-wrap: the key's sealing changes, its lineage does not.
      if (auto e = run("UPDATE roots SET blob = ?2, kit_wrap = ?3 WHERE root = ?1", bytes(w.root),
                       bytes(w.blob), bytes(w.kit_wrap));
          !e) {
        return std::unexpected(e.error());
      }
      return out;
    }
    // The limit applies to new roots alone, since a re-wrap has returned above. With kRootLimit
    // roots held, the next insert is refused.
    auto held = count("SELECT COUNT(*) FROM roots WHERE account_id = ?1", account);
    if (!held) return std::unexpected(held.error());
    if (*held >= kRootLimit) return RootWriteResult{K::LimitReached, {}, {}};
    // A founding id sets both stored_generation and derived; without one they become NULL and 0.
    if (auto e = run("INSERT INTO roots (account_id, root, blob, kit_wrap, stored_generation, "
                     "derived, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     account, bytes(w.root), bytes(w.blob), bytes(w.kit_wrap),
                     id_or_null(w.founding), std::int64_t{w.founding ? 1 : 0}, w.fence.now);
        !e) {
      return std::unexpected(e.error());
    }
    // Has to follow the insert: it updates the new root's row, and an UPDATE on a row not there
    // yet would change nothing without an error.
    if (auto e = link_both_ways(w); !e) return std::unexpected(e.error());
    return out;
  });
}

// Binds a vault to a root of the same account. An unknown vault is created, a repeat is confirmed,
// and a vault bound elsewhere moves only if its present root names the new one as successor.
auto SqlStore::bind_vault(const Binding& b) -> StoreResult<BindResult> {
  auto held = write();
  using K = BindResult::Kind;
  return in_transaction([&]() -> StoreResult<BindResult> {
    const std::int64_t account = b.fence.account_id;
    auto ok = capability_ok(account, b.capability);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return BindResult{K::CapabilityRefused, {}, {}};
    auto fenced = fence(b.fence);
    if (!fenced) return std::unexpected(fenced.error());
    if (fenced->refusal) return BindResult{K::Fenced, *fenced->refusal, {}};
    auto root_owned = root_owner(b.root);
    if (!root_owned) return std::unexpected(root_owned.error());
    // The root must already be published by this account; a foreign root is told apart from an
    // unknown one.
    if (*root_owned && **root_owned != account) return BindResult{K::Foreign, {}, {}};
    if (!*root_owned) return BindResult{K::UnknownRoot, {}, {}};
    auto st = conn().prepare_cached(
        locked("SELECT account_id, root, write_verifier, bytes FROM vaults WHERE vault = ?1"));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, bytes(b.vault)); !e) return std::unexpected(e.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) {
      (void)(*st)->reset();
      auto held = count("SELECT COUNT(*) FROM vaults WHERE account_id = ?1", account);
      if (!held) return std::unexpected(held.error());
      // Checked just before a vault is created, so an account at its limit can still confirm or
      // move the vaults it has.
      if (*held >= kVaultLimit) return BindResult{K::LimitReached, {}, {}};
      if (auto e = run("INSERT INTO vaults (account_id, vault, root, derived, write_verifier, "
                       "created_at) VALUES (?1, ?2, ?3, 1, ?4, ?5)",
                       account, bytes(b.vault), bytes(b.root),
                       std::span<const std::uint8_t>(b.vault_write), b.fence.now);
          !e) {
        return std::unexpected(e.error());
      }
      // Gives the root its current generation if it has none yet. The vault is already in place by
      // then, so the root does not name one that is missing.
      if (auto e = name_generation(b.root, b.vault); !e) return std::unexpected(e.error());
      return BindResult{};
    }
    // All columns are copied out before the reset, because the row is gone after it and more
    // statements follow on this connection.
    const std::int64_t owner = (*st)->column_int64(0);
    const auto bound = column_id(**st, 1);
    const bool verified = same_digest((*st)->column_blob(2), b.vault_write);
    const bool has_data = (*st)->column_int64(3) > 0;
    (void)(*st)->reset();
    if (owner != account) return BindResult{K::Foreign, {}, {}};
    if (bound == b.root) {
      // Repeating a binding needs the same write verifier. A different one is refused rather than
      // stored, so this path cannot change a vault's write capability.
      if (!verified) return BindResult{K::VaultWriteRefused, {}, {}};
      if (auto e = name_generation(b.root, b.vault); !e) return std::unexpected(e.error());
      return BindResult{};
    }
    if (bound) {
      auto old = root_row(*bound);
      if (!old) return std::unexpected(old.error());
      // Just one step of succession is followed. If A names B and B names C, a vault bound to A
      // can move to B but not straight to C.
      if (*old && (*old)->successor == b.root) {
        // A proven succession: the vault moves on, under the new root's
        // write capability.
        if (auto e =
                run("UPDATE vaults SET root = ?2, write_verifier = ?3 WHERE vault = ?1",
                    bytes(b.vault), bytes(b.root), std::span<const std::uint8_t>(b.vault_write));
            !e) {
          return std::unexpected(e.error());
        }
        if (auto e = name_generation(b.root, b.vault); !e) return std::unexpected(e.error());
        return BindResult{};
      }
    }
    // No proven succession, so the vault stays where it is. The kind tells whether it holds data
    // (bytes above 0), and the root it is bound to goes back with the refusal.
    return BindResult{has_data ? K::HasCurrent : K::BoundElsewhere, {}, bound.value_or(Id16{})};
  });
}

// Lists the account's vaults with its allowance. Superseded vaults are included, with their
// successor and certificate, so a client can follow the chain.
auto SqlStore::vaults(std::int64_t account_id, std::int64_t default_allowance)
    -> StoreResult<VaultList> {
  auto lease = read();
  return in_transaction([&]() -> StoreResult<VaultList> {
    VaultList out;
    // An account whose allowance is NULL gets the caller's default, as in room_left.
    auto allowance = count("SELECT COALESCE(allowance_bytes, ?2) FROM accounts WHERE id = ?1",
                           account_id, default_allowance);
    if (!allowance) return std::unexpected(allowance.error());
    out.allowance_bytes = *allowance;
    // Ordering by row id keeps the list in the same order from one call to the next.
    auto st = conn().prepare_cached(
        "SELECT vault, created_at, bytes, root, derived, superseded_by, "
        "superseded_by_certificate FROM vaults WHERE account_id = ?1 ORDER BY id");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, account_id); !e) return std::unexpected(e.error());
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      out.vaults.push_back(VaultRow{column_id(**st, 0).value_or(Id16{}), (*st)->column_int64(1),
                                    (*st)->column_int64(2), column_id(**st, 3),
                                    (*st)->column_int64(4) != 0, column_id(**st, 5),
                                    (*st)->column_blob(6)});
    }
    return out;
  });
}

// Reads a vault's label once guard has passed the access. On a refusal the verdict says why and
// the label stays empty.
auto SqlStore::vault_label(const VaultAccess& a) -> StoreResult<LabelRead> {
  auto lease = read();
  return in_transaction([&]() -> StoreResult<LabelRead> {
    LabelRead out;
    auto verdict = guard(a);
    if (!verdict) return std::unexpected(verdict.error());
    out.verdict = *verdict;
    if (verdict->kind != VaultVerdict::Kind::Pass) return out;
    auto st = conn().prepare_cached("SELECT label FROM vaults WHERE vault = ?1");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, bytes(a.vault)); !e) return std::unexpected(e.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    // A NULL label comes back as nothing, while a stored empty blob comes back as an empty value.
    if (*row) out.label = (*st)->column_blob(0);
    (void)(*st)->reset();
    return out;
  });
}

// Replaces the label after guard, inside the same transaction. The vault's byte count is not
// touched, so labels do not use up the allowance.
auto SqlStore::put_vault_label(const VaultAccess& a, const Bytes& label)
    -> StoreResult<VaultVerdict> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<VaultVerdict> {
    auto verdict = guard(a);
    // One return serves both a database error and a refusal, as guard's result already has this
    // function's return type.
    if (!verdict || verdict->kind != VaultVerdict::Kind::Pass) return verdict;
    if (auto e = run("UPDATE vaults SET label = ?2 WHERE vault = ?1", bytes(a.vault), bytes(label));
        !e) {
      return std::unexpected(e.error());
    }
    return verdict;
  });
}

// Marks a vault as replaced by another vault of the same account. It is written once: an exact
// repeat succeeds, and any other later attempt is refused. From then on guard answers Superseded
// for the old vault.
auto SqlStore::supersede_vault(const Supersession& x) -> StoreResult<SupersedeOutcome> {
  auto held = write();
  using O = SupersedeOutcome;
  return in_transaction([&]() -> StoreResult<O> {
    auto ok = capability_ok(x.account_id, x.capability);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return O::CapabilityRefused;
    auto st = conn().prepare_cached(
        locked("SELECT account_id, superseded_by, superseded_by_certificate FROM vaults WHERE "
               "vault = ?1"));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, bytes(x.vault)); !e) return std::unexpected(e.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return O::Unknown;
    const std::int64_t owner = (*st)->column_int64(0);
    const auto by = column_id(**st, 1);
    const auto certificate = (*st)->column_blob(2);
    (void)(*st)->reset();
    if (owner != x.account_id) return O::Foreign;
    // The successor must exist and belong to the same account. One count tests both, so a foreign
    // successor is reported as unknown.
    auto successor = count("SELECT COUNT(*) FROM vaults WHERE vault = ?1 AND account_id = ?2",
                           bytes(x.successor), x.account_id);
    if (!successor) return std::unexpected(successor.error());
    if (*successor == 0) return O::UnknownSuccessor;
    // Tested before the existing mark, so a missing or oversized certificate is reported as such
    // even when the vault is already superseded.
    if (auto refused = certificate_refusal(x.certificate)) {
      return *refused == LineageResult::Kind::CertificateRequired ? O::CertificateRequired
                                                                  : O::CertificateMalformed;
    }
    // Both successor and certificate must match for a repeat. CertificateDiffers also covers the
    // case where a different successor was recorded.
    if (by)
      return by == x.successor && certificate == x.certificate ? O::Superseded
                                                               : O::CertificateDiffers;
    // The link and its certificate are written together, so a superseded vault carries the proof
    // that later repeats are compared with.
    if (auto e = run("UPDATE vaults SET superseded_by = ?2, superseded_by_certificate = ?3 WHERE "
                     "vault = ?1",
                     bytes(x.vault), bytes(x.successor), bytes(x.certificate));
        !e) {
      return std::unexpected(e.error());
    }
    return O::Superseded;
  });
}

// Retires a root in favour of a parent. lineage_write has already checked the capability, the
// reset window and ownership, and supplies the root's row.
auto SqlStore::retire_root(const RootRetire& x) -> StoreResult<LineageResult> {
  using K = LineageResult::Kind;
  return lineage_write(
      x.account_id, x.capability, x.root, x.now, [&](RootRow* row) -> StoreResult<LineageResult> {
        // A parent not published yet is accepted, and just one owned by another account is
        // refused. put_root can then publish that parent later as the successor.
        auto parent = root_owner(x.parent);
        if (!parent) return std::unexpected(parent.error());
        if (*parent && **parent != x.account_id) return refused_as(K::ForeignParent);
        if (auto refused = certificate_refusal(x.certificate)) return refused_as(*refused);
        // A successor may be recorded before the retire, by link_both_ways for example. The retire
        // must agree with it, first on the root and then on the certificate.
        if (row->successor && row->successor != x.parent) return conflict(*row);
        if (row->successor && row->successor_certificate != x.certificate) {
          return refused_as(K::CertificateDiffers);
        }
        if (!row->retired) {
          // The epoch moves on once, with the retire; its repeat finds the
          // root retired in favour of the same parent and moves nothing.
          if (auto e = run("UPDATE roots SET retired = 1, successor = ?2, successor_certificate = "
                           "?3, epoch = epoch + 1 WHERE root = ?1",
                           bytes(x.root), bytes(x.parent), bytes(x.certificate));
              !e) {
            return std::unexpected(e.error());
          }
          // Keeps the copy in memory level with the UPDATE, so the answer carries the new epoch: a
          // retire at epoch 4 returns 5, and its repeat returns 5 again.
          row->epoch += 1;
        }
        return LineageResult{K::Accepted, row->epoch, x.parent, std::nullopt, row->derived};
      });
}

// Moves a root on to a new generation, creating that vault or rebinding it, and raises the root's
// epoch by exactly one. The vault and the root change in the same transaction.
auto SqlStore::hand_over_root(const HandOver& x) -> StoreResult<LineageResult> {
  using K = LineageResult::Kind;
  return lineage_write(
      x.account_id, x.capability, x.root, x.now, [&](RootRow* row) -> StoreResult<LineageResult> {
        if (x.record.empty()) return refused_as(K::CertificateRequired);
        auto st = conn().prepare_cached(
            locked("SELECT account_id, root, write_verifier FROM vaults WHERE vault = ?1"));
        if (!st) return std::unexpected(failure(st.error()));
        if (auto e = bind_all(**st, bytes(x.generation)); !e) return std::unexpected(e.error());
        auto found = (*st)->step();
        if (!found) return std::unexpected(failure(found.error()));
        const bool exists = *found;
        // When the vault does not exist yet the caller stands in as owner, so the ownership test
        // below lets a new generation through.
        const std::int64_t owner = exists ? (*st)->column_int64(0) : x.account_id;
        const auto bound = exists ? column_id(**st, 1) : std::nullopt;
        const bool verified = exists && same_digest((*st)->column_blob(2), x.write_verifier);
        (void)(*st)->reset();
        if (owner != x.account_id) return refused_as(K::ForeignGeneration);
        // The stored epoch is made unsigned to compare with the request's epoch without mixing
        // signs.
        const auto stored = static_cast<std::uint64_t>(row->epoch);
        // Built before the branches because a fresh hand-over and an exact repeat of one return
        // the same answer.
        const LineageResult accepted{K::Accepted, static_cast<std::int64_t>(x.epoch), x.root,
                                     std::nullopt, true};
        // A repeat must match every stored part: epoch, generation, parent, record, binding and
        // verifier. One difference sends it on to the epoch test, which the unchanged epoch fails.
        if (!row->retired && x.epoch == stored && row->generation == x.generation &&
            row->parent == x.parent && row->record == x.record && bound == x.root && verified) {
          return accepted;  // this very hand-over, applied before
        }
        // With 7 stored, 8 is the one epoch that goes on. 9 skips a step, and 7 or less is stale
        // unless it was the repeat above; a retired root accepts none.
        if (row->retired || x.epoch != stored + 1) return conflict(*row);
        // An existing vault is rebound under the new verifier and keeps its data. It is already
        // counted for the account, so the limit is tested in the other branch alone.
        if (exists) {
          if (auto e = run("UPDATE vaults SET root = ?2, write_verifier = ?3, derived = 1 WHERE "
                           "vault = ?1",
                           bytes(x.generation), bytes(x.root),
                           std::span<const std::uint8_t>(x.write_verifier));
              !e) {
            return std::unexpected(e.error());
          }
        } else {
          auto vaults = count("SELECT COUNT(*) FROM vaults WHERE account_id = ?1", x.account_id);
          if (!vaults) return std::unexpected(vaults.error());
          if (*vaults >= kVaultLimit) return refused_as(K::LimitReached);
          if (auto e = run("INSERT INTO vaults (account_id, vault, root, derived, write_verifier, "
                           "created_at) VALUES (?1, ?2, ?3, 1, ?4, ?5)",
                           x.account_id, bytes(x.generation), bytes(x.root),
                           std::span<const std::uint8_t>(x.write_verifier), x.now);
              !e) {
            return std::unexpected(e.error());
          }
        }
        // Overwrites the generation, unlike name_generation. From here guard treats the vault the
        // root named before as displaced.
        if (auto e = run("UPDATE roots SET epoch = ?2, record = ?3, parent = ?4, generation = ?5, "
                         "derived = 1 WHERE root = ?1",
                         bytes(x.root), static_cast<std::int64_t>(x.epoch), bytes(x.record),
                         bytes(x.parent), bytes(x.generation));
            !e) {
          return std::unexpected(e.error());
        }
        return accepted;
      });
}

// Decides whether a new root may follow its predecessor. The caller proves its claim with the
// write verifier of a vault bound to that predecessor, then the certificate and any earlier
// succession are compared.
auto SqlStore::succession(const RootWrite& w, const std::optional<std::int64_t>& owner)
    -> StoreResult<RootWriteResult> {
  using K = RootWriteResult::Kind;
  const RootWrite::Link& link = *w.link;
  const std::int64_t account = w.fence.account_id;
  // The vault is looked up by verifier within the account, so a verifier that matches none of its
  // vaults is refused as a bad write capability.
  auto st = conn().prepare_cached(
      "SELECT root FROM vaults WHERE account_id = ?1 AND write_verifier = ?2");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto b = bind_all(**st, account, std::span<const std::uint8_t>(link.vault_write)); !b) {
    return std::unexpected(b.error());
  }
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  const bool found = *row;
  const auto bound = found ? column_id(**st, 0) : std::nullopt;
  (void)(*st)->reset();
  if (!found) return RootWriteResult{K::VaultWriteRefused, {}, {}, {}};
  // The vault must still be bound to the predecessor named in the link. If it has moved, the
  // answer carries the root it is bound to now; a vault with no root fails here too.
  if (bound != link.predecessor) {
    return RootWriteResult{K::BoundRootConflict, {}, {}, bound.value_or(Id16{})};
  }
  auto pred_owner = root_owner(link.predecessor);
  if (!pred_owner) return std::unexpected(pred_owner.error());
  if (!*pred_owner || **pred_owner != account) {
    return RootWriteResult{K::UnknownPredecessor, {}, {}, {}};
  }
  // Checked in this order so that an absent or empty certificate is told apart from an oversized
  // one. A size of exactly kCertificateLimit passes.
  if (!link.certificate || link.certificate->empty()) {
    return RootWriteResult{K::CertificateRequired, {}, {}, {}};
  }
  if (link.certificate->size() > kCertificateLimit) {
    return RootWriteResult{K::CertificateMalformed, {}, {}, {}};
  }
  auto pred = root_row(link.predecessor);
  if (!pred) return std::unexpected(pred.error());
  // A root has at most one successor. Another one already recorded is a conflict, and the answer
  // names it so the client can follow it.
  if (*pred && (*pred)->successor) {
    if ((*pred)->successor != w.root) {
      return RootWriteResult{K::PredecessorConflict, {}, {}, *(*pred)->successor};
    }
    if ((*pred)->successor_certificate != link.certificate) {
      return RootWriteResult{K::CertificateDiffers, {}, {}, {}};
    }
    // Naming w.root in the answer tells put_root that this succession is already recorded; the
    // plain Stored below leaves it out.
    return RootWriteResult{K::Stored, {}, {}, w.root};
  }
  (void)owner;
  return RootWriteResult{K::Stored, {}, {}, {}};
}

// Records the succession on both rows with the same certificate, so it can be followed from either
// end. Does nothing when the write has no link.
auto SqlStore::link_both_ways(const RootWrite& w) -> StoreResult<void> {
  if (!w.link) return {};
  // The certificate can be dereferenced here because succession refused a missing one before
  // put_root got this far.
  const auto cert = std::span<const std::uint8_t>(*w.link->certificate);
  if (auto e = run("UPDATE roots SET predecessor = ?2, predecessor_certificate = ?3 WHERE root = "
                   "?1",
                   bytes(w.root), bytes(w.link->predecessor), cert);
      !e) {
    return e;
  }
  // If a retire had already named this successor, the same values are written again; succession
  // has compared them.
  return run("UPDATE roots SET successor = ?2, successor_certificate = ?3 WHERE root = ?1",
             bytes(w.link->predecessor), bytes(w.root), cert);
}

// The checks shared by retiring and handing over: capability, reset window, then existence and
// ownership. Gives the root's row when all pass, or the kind of the first refusal.
auto SqlStore::lineage_start(std::int64_t account_id, const Capability& capability,
                             const Id16& root, std::int64_t now)
    -> StoreResult<std::variant<RootRow, LineageResult::Kind>> {
  using K = LineageResult::Kind;
  using Out = std::variant<RootRow, K>;
  auto ok = capability_ok(account_id, capability);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return Out{K::CapabilityRefused};
  // No lineage change is accepted while the account is in its reset window, whatever the state of
  // the root.
  auto window = in_reset_window(account_id, now);
  if (!window) return std::unexpected(window.error());
  if (*window) return Out{K::ResetWindow};
  auto owner = root_owner(root);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return Out{K::UnknownRoot};
  if (**owner != account_id) return Out{K::Foreign};
  auto row = root_row(root);
  if (!row) return std::unexpected(row.error());
  // Tested again because the owner and the row come from two separate queries.
  if (!*row) return Out{K::UnknownRoot};
  return Out{std::move(**row)};
}

// Wraps a lineage change in the write hold, the transaction and the checks of lineage_start, then
// hands the row to body. The pointer refers to a local copy: changing it does not change the
// database, and it must not be kept after body returns.
auto SqlStore::lineage_write(std::int64_t account_id, const Capability& capability,
                             const Id16& root, std::int64_t now,
                             const std::function<StoreResult<LineageResult>(RootRow*)>& body)
    -> StoreResult<LineageResult> {
  auto held = write();
  return in_transaction([&]() -> StoreResult<LineageResult> {
    auto start = lineage_start(account_id, capability, root, now);
    if (!start) return std::unexpected(start.error());
    auto* row = std::get_if<RootRow>(&*start);
    // The variant holds either the row or a refusal kind, so once the row is ruled out this get
    // cannot throw.
    if (!row) return refused_as(std::get<LineageResult::Kind>(*start));
    return body(row);
  });
}

// A refusal that carries nothing but its kind; the other fields keep their defaults.
auto SqlStore::refused_as(LineageResult::Kind kind) -> LineageResult {
  LineageResult out;
  out.kind = kind;
  return out;
}

// Describes where the root stands now, so a client can catch up: the stored epoch, and the
// successor if there is one, otherwise the root itself.
auto SqlStore::conflict(const RootRow& row) -> LineageResult {
  return LineageResult{LineageResult::Kind::Conflict, row.epoch,
                       row.successor ? row.successor : std::optional<Id16>(row.root), row.successor,
                       row.derived};
}

// Judges presence and size alone: 0 bytes is required, more than kCertificateLimit is malformed,
// and anything between gives no refusal.
auto SqlStore::certificate_refusal(const Bytes& certificate) -> std::optional<LineageResult::Kind> {
  if (certificate.empty()) return LineageResult::Kind::CertificateRequired;
  if (certificate.size() > kCertificateLimit) return LineageResult::Kind::CertificateMalformed;
  return std::nullopt;
}

// Gives three outcomes: an error when the query fails, an empty optional for an unknown root, or
// the owning account. Callers test them in that order.
auto SqlStore::root_owner(const Id16& root) -> StoreResult<std::optional<std::int64_t>> {
  auto st = conn().prepare_cached(locked("SELECT account_id FROM roots WHERE root = ?1"));
  if (!st) return std::unexpected(failure(st.error()));
  if (auto b = bind_all(**st, bytes(root)); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  std::optional<std::int64_t> out;
  if (*row) out = (*st)->column_int64(0);
  (void)(*st)->reset();
  return out;
}

// Reads the full root record without looking at the account, so callers compare owners first or
// reach the root through a vault they have checked.
auto SqlStore::root_row(const Id16& root) -> StoreResult<std::optional<RootRow>> {
  auto st = conn().prepare_cached(
      fmt::format("SELECT {} FROM roots WHERE root = ?1{}", kRootColumns, lock_clause()));
  if (!st) return std::unexpected(failure(st.error()));
  if (auto b = bind_all(**st, bytes(root)); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  std::optional<RootRow> out;
  if (*row) out = read_root(**st);
  (void)(*st)->reset();
  return out;
}

// Fills in the generation just once: the NULL test leaves a root that already names one unchanged,
// and that counts as success. Binding a second vault therefore does not displace the first.
auto SqlStore::name_generation(const Id16& root, const Id16& vault) -> StoreResult<void> {
  return run(
      "UPDATE roots SET generation = ?2, derived = 1 WHERE root = ?1 AND generation IS "
      "NULL",
      bytes(root), bytes(vault));
}

// Decides whether an access may use a vault. Ownership is tested before supersession, binding and
// write verifier, so another account's caller learns no more than Foreign.
auto SqlStore::guard(const VaultAccess& a) -> StoreResult<VaultVerdict> {
  using K = VaultVerdict::Kind;
  auto st = conn().prepare_cached(
      locked("SELECT account_id, root, superseded_by IS NOT NULL, write_verifier FROM vaults "
             "WHERE vault = ?1"));
  if (!st) return std::unexpected(failure(st.error()));
  if (auto b = bind_all(**st, bytes(a.vault)); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  if (!*row) return VaultVerdict{K::Unknown, std::nullopt, 0, std::nullopt};
  const std::int64_t owner = (*st)->column_int64(0);
  const auto bound = column_id(**st, 1);
  const bool superseded = (*st)->column_int64(2) != 0;
  const auto verifier = (*st)->column_blob(3);
  (void)(*st)->reset();
  if (owner != a.account_id) return VaultVerdict{K::Foreign, std::nullopt, 0, std::nullopt};
  // Comes before the root test, so a replaced vault is reported as superseded even if the client's
  // root is out of date as well.
  if (superseded) return VaultVerdict{K::Superseded, std::nullopt, 0, std::nullopt};
  std::optional<RootRow> root;
  // The bound root's row is needed for its current generation, and for the epoch and successor
  // reported on a mismatch.
  if (bound) {
    auto r = root_row(*bound);
    if (!r) return std::unexpected(r.error());
    root = std::move(*r);
  }
  // A vault its root no longer names as current (a hand-over moved the
  // root on to another generation) is refused like another root: its
  // client rejoins what the root names now.
  const bool displaced = root && root->generation && root->generation != a.vault;
  // Example: root R moved from vault V1 to V2. An access to V1 naming R matches the binding but is
  // still refused, because R now names V2.
  if (!bound || a.root != bound || displaced) {
    VaultVerdict v{K::RootMismatch, bound, 0, std::nullopt};
    // The epoch and successor let the client see how far the root has moved on, and where to.
    if (root) {
      v.epoch = root->epoch;
      v.successor = root->successor;
    }
    return v;
  }
  // The verifier is compared when the access brings one. It comes last, so a client on the wrong
  // root hears about the root first.
  if (a.vault_write && !same_digest(verifier, *a.vault_write)) {
    return VaultVerdict{K::VaultWriteRefused, std::nullopt, 0, std::nullopt};
  }
  return VaultVerdict{};
}

}  // namespace nolvi::relay::sql
