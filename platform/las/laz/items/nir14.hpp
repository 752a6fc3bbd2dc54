/*
 * Codes the 16-bit NIR value of every point after a chunk's first as one layer, against the last
 * value of the point's context. The encoder writes a two-bit symbol saying which bytes changed,
 * then each changed byte's wrapping difference in that byte's own 256-symbol model. The decoder
 * reads these only when the layer has bytes. LayeredItemPass supplies the per-context state, reads
 * the first record raw through read, and runs the pass over the chunk.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "las/format/bytes.hpp"
#include "las/laz/coder/symbol_models.hpp"
#include "las/laz/items/layered_item.hpp"

// The NIR channel of RGBNIR14: a layer of its own after the colour layer
// (rgb14.hpp), in versions 3 and 4.
namespace las::laz {

inline constexpr std::size_t nir14_size = 2;

struct Nir14State {
  std::uint16_t last = 0;
  SymbolModel byte_used{4};
  // diffs[0] codes the low byte's difference and diffs[1] the high byte's.
  std::array<SymbolModel, 2> diffs = symbol_models<2>(256);
  void reset(std::uint16_t from) { last = from; }
};

// A symbol says which of the two bytes changed; each changed byte is coded as
// its difference.
struct Nir14Item {
  static constexpr std::size_t layer_count = 1;
  template <class Coder>
  using State = Nir14State;

  std::uint16_t read(const std::uint8_t* item) const { return load<std::uint16_t>(item); }

  void decode(std::span<LayerDecoder, 1> layers, Nir14State& state, std::uint16_t& last, std::uint8_t* item) const {
    // An empty layer means no point in the chunk changed its NIR, so every point gets `last`
    // unchanged.
    if (layers[0].present) {
      auto& dec = layers[0].coder;
      const unsigned sym = dec.decode_symbol(state.byte_used);
      std::uint8_t lo = low(last), hi = high(last);
      // Adding the decoded difference mod 256 undoes the encoder's wrapping subtraction: a last
      // low byte of 0xF0 with difference 0x20 gives 0x10.
      if (sym & 1u) lo = static_cast<std::uint8_t>(dec.decode_symbol(state.diffs[0]) + lo);
      if (sym & 2u) hi = static_cast<std::uint8_t>(dec.decode_symbol(state.diffs[1]) + hi);
      last = static_cast<std::uint16_t>(lo | (hi << 8));
    }
    store(item, last);
  }

  void encode(std::span<LayerEncoder, 1> layers, Nir14State& state, std::uint16_t& last,
              const std::uint8_t* item) const {
    auto& enc = layers[0].coder();
    const std::uint16_t v = read(item);
    // Bit 0 marks a changed low byte and bit 1 a changed high byte: 0x1234 after 0x1200 gives 1.
    const unsigned sym = (low(v) != low(last) ? 1u : 0u) | (high(v) != high(last) ? 2u : 0u);
    enc.encode_symbol(state.byte_used, sym);
    if (sym & 1u) enc.encode_symbol(state.diffs[0], static_cast<std::uint8_t>(low(v) - low(last)));
    if (sym & 2u) enc.encode_symbol(state.diffs[1], static_cast<std::uint8_t>(high(v) - high(last)));
    // Only a nonzero symbol counts as a change, so a chunk whose NIR never changes finishes as
    // zero bytes.
    layers[0].note_change(sym != 0);
    last = v;
  }

 private:
  static std::uint8_t low(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
  static std::uint8_t high(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
};

extern template class LayeredItemDecoder<Nir14Item>;
extern template class LayeredItemEncoder<Nir14Item>;

}  // namespace las::laz
