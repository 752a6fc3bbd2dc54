#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "las/laz/coder/integer_compressor.hpp"
#include "las/laz/items/layered_item.hpp"
#include "las/laz/items/wavepacket.hpp"

// WAVEPACKET14: the 29-byte wave packet descriptor of formats 9 and 10 (one
// layer), in versions 3 and 4.
namespace las::laz {

inline constexpr std::size_t wavepacket14_size = Wavepacket::size;

// Per channel: the packet coding of WAVEPACKET13, with a model set of its own.
template <class Coder>
struct WavePacket14State {
  Wavepacket last{};
  WavepacketModels<Coder> models;
  void reset(const Wavepacket& from) { last = from; }
};

struct WavePacket14Item {
  static constexpr std::size_t layer_count = 1;
  template <class Coder>
  using State = WavePacket14State<Coder>;

  Wavepacket read(const std::uint8_t* item) const { return Wavepacket::unpack(item); }

  void decode(std::span<LayerDecoder, 1> layers, WavePacket14State<IntegerDecompressor>& state, Wavepacket& last,
              std::uint8_t* item) const {
    if (layers[0].present) last = decode_wavepacket(layers[0].coder, state.models, last);
    last.pack(item);
  }

  void encode(std::span<LayerEncoder, 1> layers, WavePacket14State<IntegerCompressor>& state, Wavepacket& last,
              const std::uint8_t* item) const {
    const Wavepacket w = read(item);
    layers[0].note_change(!(w == last));
    encode_wavepacket(layers[0].coder(), state.models, last, w);
    last = w;
  }
};

extern template class LayeredItemDecoder<WavePacket14Item>;
extern template class LayeredItemEncoder<WavePacket14Item>;

}  // namespace las::laz
