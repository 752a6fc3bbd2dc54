#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "las/format/bytes.hpp"
#include "las/laz/items/layered_item.hpp"
#include "las/laz/items/rgb.hpp"

// RGB14 (red, green, blue: one layer, coded as RGB12 version 2 codes them), in
// versions 3 and 4. RGBNIR14 is coded as this colour item followed by the NIR
// item (nir14.hpp).
namespace las::laz {

inline constexpr std::size_t rgb14_size = 6;

struct Rgb14State {
  Rgb last{};
  RgbV2Models models;
  void reset(const Rgb& from) { last = from; }
};

struct Rgb14Item {
  static constexpr std::size_t layer_count = 1;
  template <class Coder>
  using State = Rgb14State;

  Rgb read(const std::uint8_t* item) const {
    return {load<std::uint16_t>(item), load<std::uint16_t>(item + 2), load<std::uint16_t>(item + 4)};
  }

  void decode(std::span<LayerDecoder, 1> layers, Rgb14State& state, Rgb& last, std::uint8_t* item) const {
    if (layers[0].present) last = decode_rgb_v2(layers[0].coder, state.models, last);
    for (std::size_t i = 0; i < 3; ++i) store(item + 2 * i, last[i]);
  }

  void encode(std::span<LayerEncoder, 1> layers, Rgb14State& state, Rgb& last, const std::uint8_t* item) const {
    const Rgb c = read(item);
    // As in the reference, a colour that is not grey counts as a change.
    layers[0].note_change(encode_rgb_v2(layers[0].coder(), state.models, last, c) != 0);
    last = c;
  }
};

extern template class LayeredItemDecoder<Rgb14Item>;
extern template class LayeredItemEncoder<Rgb14Item>;

}  // namespace las::laz
