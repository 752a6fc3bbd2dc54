#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "las/laz/coder/integer_compressor.hpp"
#include "las/laz/items/channel_contexts.hpp"
#include "las/laz/items/layer_coders.hpp"

namespace las::laz {

// The records of one chunk, one record length apart; an item codes its own
// bytes at a fixed offset within each record.
template <class Byte>
struct ChunkRecordsOf {
  Byte* data = nullptr;
  std::size_t record_length = 0;
  std::size_t count = 0;

  Byte* record(std::size_t i) const { return data + i * record_length; }
};
using ChunkRecords = ChunkRecordsOf<std::uint8_t>;
using ConstChunkRecords = ChunkRecordsOf<const std::uint8_t>;

// What the POINT14 item decoded for one point that the other items need.
struct Point14Changes {
  std::uint8_t channel = 0;   // scanner channel, 0-3
  bool channel_changed = false;
  std::uint8_t position = 0;  // 0 intermediate, 1 last, 2 first, 3 single return
  bool gps_time = false;      // changed against the channel's previous point
  bool scan_angle = false;
  bool point_source = false;
};

// The context the other items code a point with. Version 4 gives them the
// point's scanner channel. Version 3 passes the channel on only for a point
// whose channel changed, and context 0 for every other point: the reference
// starts each point's context at 0, and its version 3 POINT14 coder sets it
// only on a change.
template <ItemVersion V>
unsigned item_context(const Point14Changes& point) {
  return V == ItemVersion::v3 && !point.channel_changed ? 0u : point.channel;
}

// The coding the items after POINT14 share: the state of each point's
// context (item_context), the item's layers, and the pass over a chunk in
// either version; the first point is stored raw. An Item says, inline, how one
// point is coded:
//   layer_count          its number of layers; std::dynamic_extent: one per byte of its `size`
//   State<Coder>         the state of one context (see ChannelContexts), with integer coders of type Coder
//   read(item)           the value an item's bytes hold raw, as a chunk's first point is stored
//   decode(layers, state, last, item)  a point from the layers present into `last` and its bytes
//   encode(layers, state, last, item)  a point into the layers, noting changes; `last` becomes it
// Each item's source file instantiates its two coders (its header declares
// them extern), so that every pass is compiled on its own with the item's code
// inlined, not merged into the chunk coder's dispatch.
template <class Item, class Layer, class Integer>
class LayeredItemPass {
 public:
  LayeredItemPass(ItemVersion version, Item item) : version_(version), item_(std::move(item)) {
    if constexpr (Item::layer_count == std::dynamic_extent) layers_.resize(item_.size);
  }

  std::size_t layer_count() const { return layers_.size(); }

 protected:
  // Starts the contexts with the item of the first record, then codes the
  // item of every later record with `code` (Item::decode or Item::encode).
  template <auto code, class Records>
  void run(Records records, std::size_t offset, std::span<const Point14Changes> changes);

  LayerArray<Layer, Item::layer_count> layers_;

 private:
  template <auto code, ItemVersion V, class Records>
  void run_points(Records records, std::size_t offset, std::span<const Point14Changes> changes);

  ItemVersion version_;
  Item item_;
  ChannelContexts<typename Item::template State<Integer>> contexts_;
};

template <class Item>
class LayeredItemDecoder : public LayeredItemPass<Item, LayerDecoder, IntegerDecompressor> {
 public:
  using LayeredItemPass<Item, LayerDecoder, IntegerDecompressor>::LayeredItemPass;

  // Decodes the item at `offset` of every record after the first; false when
  // the layers are corrupt.
  bool decode(ChunkRecords records, std::size_t offset, std::span<const Point14Changes> changes, Layers layers);
};

template <class Item>
class LayeredItemEncoder : public LayeredItemPass<Item, LayerEncoder, IntegerCompressor> {
 public:
  using LayeredItemPass<Item, LayerEncoder, IntegerCompressor>::LayeredItemPass;

  // Codes the item at `offset` of every record after the first and appends
  // its layers to `layers`.
  void encode(ConstChunkRecords records, std::size_t offset, std::span<const Point14Changes> changes,
              LayerBytes& layers);
};

template <class Item, class Layer, class Integer>
template <auto code, class Records>
void LayeredItemPass<Item, Layer, Integer>::run(Records records, std::size_t offset,
                                                std::span<const Point14Changes> changes) {
  contexts_.start(changes[0].channel, item_.read(records.record(0) + offset));
  if (version_ == ItemVersion::v3) {
    run_points<code, ItemVersion::v3>(records, offset, changes);
  } else {
    run_points<code, ItemVersion::v4>(records, offset, changes);
  }
}

template <class Item, class Layer, class Integer>
template <auto code, ItemVersion V, class Records>
void LayeredItemPass<Item, Layer, Integer>::run_points(Records records, std::size_t offset,
                                                       std::span<const Point14Changes> changes) {
  for (std::size_t i = 1; i < records.count; ++i) {
    auto [state, last] = contexts_.template select<V>(item_context<V>(changes[i]));
    (item_.*code)(std::span(layers_), state, last, records.record(i) + offset);
  }
}

template <class Item>
bool LayeredItemDecoder<Item>::decode(ChunkRecords records, std::size_t offset,
                                      std::span<const Point14Changes> changes, Layers layers) {
  start_layers(this->layers_, layers);
  this->template run<&Item::decode>(records, offset, changes);
  return !any_failed(this->layers_);
}

template <class Item>
void LayeredItemEncoder<Item>::encode(ConstChunkRecords records, std::size_t offset,
                                      std::span<const Point14Changes> changes, LayerBytes& layers) {
  restart_layers(this->layers_);
  this->template run<&Item::encode>(records, offset, changes);
  finish_layers(this->layers_, layers);
}

}  // namespace las::laz
