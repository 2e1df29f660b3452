// The stored form of a lineage transition and of a refused lineage.

#include <string>

#include "client/error/io_error.hpp"
#include "client/features/sync/transition/transition.hpp"

namespace nolvi::features::sync::transition {
namespace {

namespace compact = sync_protocol::compact;
using compact::ReadError;
template <class T>
using Read = compact::ReadResult<T>;

// The order of the writes is the stored format, and read_publish has to mirror it step for step.
// The tag says whether a predecessor follows, so a publish without one ends at the tag and takes
// no placeholder id.
void write_publish(compact::Writer& out, const RootPublish& p) {
  out.fixed(p.root);
  out.bytes(p.wrapped_root);
  out.fixed(p.generation);
  out.variant(0);  // the one key source, "derived"
  out.tag(p.predecessor.has_value());
  if (p.predecessor) out.fixed(*p.predecessor);
}

// Stops at the first read that fails and hands back its error, so a half-filled publish is not
// returned. Ids are read as 16 bytes, in the order write_publish puts them down.
Read<RootPublish> read_publish(compact::Reader& in) {
  RootPublish p;
  auto root = in.fixed<16>();
  if (!root) return std::unexpected(root.error());
  p.root = *root;
  auto wrapped = in.bytes();
  if (!wrapped) return std::unexpected(wrapped.error());
  p.wrapped_root = std::move(*wrapped);
  auto generation = in.fixed<16>();
  if (!generation) return std::unexpected(generation.error());
  p.generation = *generation;
  // The index is checked but not kept: there is one key source, written as 0, and RootPublish has
  // no member for it. The read still has to happen, or the presence tag after it would be taken
  // from the wrong place.
  if (auto source = in.variant(1); !source) return std::unexpected(source.error());
  auto present = in.tag();
  if (!present) return std::unexpected(present.error());
  if (*present) {
    auto predecessor = in.fixed<16>();
    if (!predecessor) return std::unexpected(predecessor.error());
    p.predecessor = *predecessor;
  }
  return p;
}

// Reads the members of each alternative in payload order.
struct Fields {
  compact::Reader& in;
  // Has a meaning only once failed is set; the value here is just a start.
  ReadError error = ReadError::Eof;
  bool failed = false;

  // Keeps the first error and ignores what comes later. The read passed as the argument has
  // already run when failed is looked at, so later reads still run after a failure, but their
  // results are dropped and out is left alone.
  template <class T>
  bool take(const Read<T>& r, T& out) {
    if (failed) return false;
    if (!r) {
      failed = true;
      error = r.error();
      return false;
    }
    out = *r;
    return true;
  }
  void id(Id& out) { take(in.fixed<16>(), out); }
  void bytes(Bytes& out) { take(in.bytes(), out); }
  void u64(std::uint64_t& out) { take(in.u64(), out); }
  void publish(RootPublish& out) { take(read_publish(in), out); }
};

// Turns a codec error into the command error that callers of decode_transition see, with the
// codec's own text at the end.
CommandError undecodable(ReadError e) {
  return CommandError::io(
      IoError(IoErrorKind::Other,
              "a stored lineage transition does not decode: " + std::string(compact::to_text(e))));
}

}  // namespace

// The names are looked up by the variant's index, so their order must follow the order of its
// alternatives. Indexes 1 and 5, the plain and the certified enable, share one name.
std::string_view kind_name(const LineageTransition& t) {
  static constexpr std::array<std::string_view, 6> kNames{"handover", "enable",    "rejoin",
                                                          "new_root", "supersede", "enable"};
  return kNames[t.index()];
}

// The generation a transition leads to, which drive_transition compares with the id its caller
// expects. A rejoin gives its stored target, but that comparison leaves rejoins out.
Id target_of(const LineageTransition& t) {
  struct {
    Id operator()(const Handover& h) const { return h.generation; }
    Id operator()(const Enable& e) const { return e.publish.generation; }
    Id operator()(const Rejoin& r) const { return r.target; }
    Id operator()(const NewRoot& n) const { return n.publish.generation; }
    Id operator()(const Supersede& s) const { return s.publish.generation; }
    Id operator()(const CertifiedEnable& e) const { return e.publish.generation; }
  } target;
  return std::visit(target, t);
}

// Writes the alternative's index, then its members. The index is the position in the variant, so
// moving an alternative would make rows already stored decode as another kind. A rejoin, for
// example, is stored as 2, its root, its target. Each overload must match the case with the same
// index in decode_transition.
Bytes encode_transition(const LineageTransition& t) {
  compact::Writer out;
  out.variant(static_cast<std::uint32_t>(t.index()));
  struct {
    compact::Writer& out;
    void operator()(const Handover& h) {
      out.fixed(h.root);
      out.fixed(h.parent);
      out.fixed(h.generation);
      out.u64(h.epoch);
      out.bytes(h.record);
      out.fixed(h.write_verifier);
    }
    void operator()(const Enable& e) { write_publish(out, e.publish); }
    void operator()(const Rejoin& r) {
      out.fixed(r.root);
      out.fixed(r.target);
    }
    void operator()(const NewRoot& n) {
      out.fixed(n.root);
      out.fixed(n.parent);
      write_publish(out, n.publish);
      out.bytes(n.certificate);
    }
    void operator()(const Supersede& s) {
      out.fixed(s.vault);
      write_publish(out, s.publish);
      out.bytes(s.certificate);
    }
    void operator()(const CertifiedEnable& e) {
      write_publish(out, e.publish);
      out.bytes(e.certificate);
    }
  } write{out};
  std::visit(write, t);
  return out.take();
}

// The cases read without checking each step: Fields remembers the first failure, and one check
// after the switch covers them all.
Result<LineageTransition> decode_transition(std::span<const std::uint8_t> bytes) {
  compact::Reader in(bytes);
  auto index = in.variant(std::variant_size_v<LineageTransition>);
  if (!index) return std::unexpected(undecodable(index.error()));
  Fields f{in};
  LineageTransition out;
  switch (*index) {
    case 0: {
      Handover h;
      f.id(h.root);
      f.id(h.parent);
      f.id(h.generation);
      f.u64(h.epoch);
      f.bytes(h.record);
      // The verifier is 32 bytes, not the 16 of an id, so it goes through take directly instead of
      // through id.
      f.take(in.fixed<32>(), h.write_verifier);
      out = std::move(h);
      break;
    }
    case 1: {
      Enable e;
      f.publish(e.publish);
      out = std::move(e);
      break;
    }
    case 2: {
      Rejoin r;
      f.id(r.root);
      f.id(r.target);
      out = r;
      break;
    }
    case 3: {
      NewRoot n;
      f.id(n.root);
      f.id(n.parent);
      f.publish(n.publish);
      f.bytes(n.certificate);
      out = std::move(n);
      break;
    }
    case 4: {
      Supersede s;
      f.id(s.vault);
      f.publish(s.publish);
      f.bytes(s.certificate);
      out = std::move(s);
      break;
    }
    // Index 5, the last of the six alternatives. An alternative added later needs its own case, or
    // it would be read here as a certified enable.
    default: {
      CertifiedEnable e;
      f.publish(e.publish);
      f.bytes(e.certificate);
      out = std::move(e);
      break;
    }
  }
  // Must come before out is returned, since after a failed read out can hold members that were
  // never filled.
  if (f.failed) return std::unexpected(undecodable(f.error));
  return out;
}

// The epoch is written for a lost hand-over alone, between the kind and the id. A hand-over lost
// at epoch 4 gives its kind, 4 and the generation's id; a refused root gives its kind and id.
Bytes encode_refused_artifact(const RefusedArtifact& a) {
  compact::Writer out;
  out.u32(static_cast<std::uint32_t>(a.kind));
  if (a.kind == RefusedArtifact::Kind::LostHandover) out.u64(a.epoch);
  out.fixed(a.id);
  return out.take();
}

// Reads the kind first, because it decides whether an epoch comes before the id. Without one, the
// epoch keeps its initial value. The codec error is returned as it is, unlike in
// decode_transition.
std::expected<RefusedArtifact, ReadError> decode_refused_artifact(
    std::span<const std::uint8_t> bytes) {
  compact::Reader in(bytes);
  auto kind = in.variant(2);
  if (!kind) return std::unexpected(kind.error());
  RefusedArtifact out;
  out.kind = static_cast<RefusedArtifact::Kind>(*kind);
  if (out.kind == RefusedArtifact::Kind::LostHandover) {
    auto epoch = in.u64();
    if (!epoch) return std::unexpected(epoch.error());
    out.epoch = *epoch;
  }
  auto id = in.fixed<16>();
  if (!id) return std::unexpected(id.error());
  out.id = *id;
  return out;
}

}  // namespace nolvi::features::sync::transition
