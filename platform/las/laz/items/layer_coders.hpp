#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "las/laz/coder/arithmetic_decoder.hpp"
#include "las/laz/coder/arithmetic_encoder.hpp"

namespace las::laz {

// The bytes of a chunk's layers being read, one span per layer.
using Layers = std::span<const std::span<const std::uint8_t>>;
// The finished layers of a chunk being written, in chunk order.
using LayerBytes = std::vector<std::vector<std::uint8_t>>;

// One layer of a layered chunk being read. A layer of zero bytes means that
// its value did not change within the chunk.
struct LayerDecoder {
  ArithmeticDecoder coder{std::span<const std::uint8_t>{}};
  bool present = false;

  void start(std::span<const std::uint8_t> bytes) {
    present = !bytes.empty();
    coder = ArithmeticDecoder(bytes);
    coder.init();
  }
  bool failed() const { return present && coder.failed(); }
};

// One layer of a layered chunk being written, with bytes of its own.
class LayerEncoder {
 public:
  LayerEncoder() : stream_(std::make_unique<Stream>()) {}

  ArithmeticEncoder& coder() { return stream_->coder; }
  // A layer whose value never changed within the chunk is written as zero bytes.
  void note_change(bool changed = true) { changed_ |= changed; }
  void restart() {
    stream_->bytes.clear();
    stream_->coder.init();
    changed_ = false;
  }
  // The finished stream, or the empty layer of an unchanged value.
  std::vector<std::uint8_t> finish() {
    if (!changed_) return {};
    stream_->coder.done();
    return std::move(stream_->bytes);
  }

 private:
  struct Stream {
    std::vector<std::uint8_t> bytes;
    ArithmeticEncoder coder{bytes};
  };
  std::unique_ptr<Stream> stream_;
  bool changed_ = false;
};

// The layers of one item: N of them, or a vector sized at run time when N is
// std::dynamic_extent.
template <class Layer, std::size_t N>
using LayerArray = std::conditional_t<N == std::dynamic_extent, std::vector<Layer>, std::array<Layer, N>>;

// Each layer on its bytes.
inline void start_layers(std::span<LayerDecoder> layers, Layers bytes) {
  for (std::size_t i = 0; i < layers.size(); ++i) layers[i].start(bytes[i]);
}

// Whether a layer ran past its bytes: the chunk is corrupt.
inline bool any_failed(std::span<const LayerDecoder> layers) {
  return std::ranges::any_of(layers, &LayerDecoder::failed);
}

inline void restart_layers(std::span<LayerEncoder> layers) {
  for (LayerEncoder& layer : layers) layer.restart();
}

// Appends each layer's finished stream to `out`.
inline void finish_layers(std::span<LayerEncoder> layers, LayerBytes& out) {
  for (LayerEncoder& layer : layers) out.push_back(layer.finish());
}

}  // namespace las::laz
