#pragma once

namespace nolvi::sync_protocol {

// One visitor from several lambdas, for std::visit over the wire variants.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace nolvi::sync_protocol
