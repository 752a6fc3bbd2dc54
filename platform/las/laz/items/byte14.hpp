/*
 * Codes each extra byte of a record in its own layer as its difference, modulo 256, from the same
 * byte of the previous point. Each byte has its own 256-symbol model. Decode and encode update the
 * shared last-value vector in place, in byte order.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "las/laz/coder/models.hpp"
#include "las/laz/items/layered_item.hpp"

// BYTE14: the extra bytes of formats 6-10, one layer per byte, each byte coded
// as its difference to the last, in versions 3 and 4.
namespace las::laz {

struct Byte14State {
  std::vector<std::uint8_t> last;
  std::vector<SymbolModel> models;
  void reset(const std::vector<std::uint8_t>& from) {
    last = from;
    // Each byte position gets a fresh model, as many as the first value has bytes.
    models.assign(from.size(), SymbolModel(256));
  }
};

struct Byte14Item {
  static constexpr std::size_t layer_count = std::dynamic_extent;  // one per byte
  template <class Coder>
  using State = Byte14State;

  std::size_t size;  // extra bytes a record

  std::vector<std::uint8_t> read(const std::uint8_t* item) const { return {item, item + size}; }

  void decode(std::span<LayerDecoder> layers, Byte14State& state, std::vector<std::uint8_t>& last,
              std::uint8_t* item) const {
    for (std::size_t b = 0; b < layers.size(); ++b) {
      if (layers[b].present) {
        // The byte cast wraps the sum, so last 250 plus 10 gives 4.
        last[b] = static_cast<std::uint8_t>(last[b] + layers[b].coder.decode_symbol(state.models[b]));
      }
      // An absent layer repeats the previous byte.
      item[b] = last[b];
    }
  }

  void encode(std::span<LayerEncoder> layers, Byte14State& state, std::vector<std::uint8_t>& last,
              const std::uint8_t* item) const {
    for (std::size_t b = 0; b < layers.size(); ++b) {
      // Every byte's difference is coded (4 after 250 is coded as 10), but only a changed byte
      // calls note_change.
      layers[b].coder().encode_symbol(state.models[b], static_cast<std::uint8_t>(item[b] - last[b]));
      if (item[b] != last[b]) {
        layers[b].note_change();
        last[b] = item[b];
      }
    }
  }
};

extern template class LayeredItemDecoder<Byte14Item>;
extern template class LayeredItemEncoder<Byte14Item>;

}  // namespace las::laz
