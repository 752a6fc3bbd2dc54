/*
 * Turns a LASzip item list into layered-chunk coders and codes one chunk at a time. plan checks
 * the items and gives each its byte offset in the record. place_items builds one coder for each
 * item after POINT14, and the decoder and encoder both use these two steps, so they agree on item
 * and layer order. A chunk holds the first record raw, a uint32 point count and a uint32 size for
 * each layer, then the layers: POINT14's first, then each item's. The decoder and encoder reuse
 * their scratch vectors across chunks and reset them on each call.
 */
#include "las/laz/chunks/layered_chunk.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace las::laz {
namespace {

struct PlannedItem {
  ItemType type;
  ItemVersion version;
  std::size_t size;
  std::size_t offset;
};

std::string describe(const LaszipItem& item) {
  return std::string(item_type_name(item.type)) + " of " + std::to_string(item.size) + " bytes, version " +
         std::to_string(item.version);
}

// Checks the item list and places each item in the record.
std::expected<std::vector<PlannedItem>, Error> plan(std::span<const LaszipItem> items) {
  // POINT14 must come first: its coders supply the per-point changes the other items are coded
  // with.
  if (items.empty() || items[0].type != ItemType::point14) {
    return std::unexpected(codec_error("layered chunks must start with a POINT14 item"));
  }
  std::vector<PlannedItem> planned;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const LaszipItem& item = items[i];
    std::size_t expected_size = 0;
    switch (item.type) {
      // A POINT14 anywhere but first gets expected size 0, so it is refused below; a list holds
      // exactly one.
      case ItemType::point14: expected_size = i == 0 ? point14_size : 0; break;
      case ItemType::rgb14: expected_size = rgb14_size; break;
      // RGBNIR14 is sized as colour plus NIR, because place_items splits it into two coders.
      case ItemType::rgbnir14: expected_size = rgb14_size + nir14_size; break;
      case ItemType::wavepacket14: expected_size = wavepacket14_size; break;
      // BYTE14 takes any size, but a size of 0 leaves expected_size at 0 and is refused.
      case ItemType::byte14: expected_size = item.size; break;
      default: break;
    }
    const bool known_version = item.version == 3 || item.version == 4;
    if (expected_size == 0 || item.size != expected_size || !known_version) {
      return std::unexpected(codec_error(describe(item) + " cannot be coded in layered chunks"));
    }
    planned.push_back({item.type, item.version == 4 ? ItemVersion::v4 : ItemVersion::v3,
                       item.size, offset});
    // Offsets are running sums of the sizes. For example, items of 30 and 6 bytes sit at offsets 0
    // and 30, and records are 36 bytes.
    offset += item.size;
  }
  return planned;
}

std::size_t record_length_of(const std::vector<PlannedItem>& items) {
  // plan never returns an empty list, so back() is valid.
  return items.back().offset + items.back().size;
}

// The coders of the items after POINT14, which is coded by passes of its own.
// RGBNIR14 is coded as a colour item and a NIR item after it.
template <template <class> class Coder>
std::vector<PlacedItem<Coder>> place_items(const std::vector<PlannedItem>& planned) {
  std::vector<PlacedItem<Coder>> placed;
  for (const PlannedItem& item : planned) {
    const ItemVersion v = item.version;
    switch (item.type) {
      case ItemType::rgb14: placed.push_back({Coder<Rgb14Item>(v, {}), item.offset}); break;
      case ItemType::rgbnir14:
        placed.push_back({Coder<Rgb14Item>(v, {}), item.offset});
        // The NIR part starts right after the colour part within the RGBNIR14 bytes.
        placed.push_back({Coder<Nir14Item>(v, {}), item.offset + rgb14_size});
        break;
      case ItemType::wavepacket14: placed.push_back({Coder<WavePacket14Item>(v, {}), item.offset}); break;
      // The byte coder is the only one that is given its size, since BYTE14 items have no fixed
      // size.
      case ItemType::byte14: placed.push_back({Coder<Byte14Item>(v, {item.size}), item.offset}); break;
      default: break;
    }
  }
  return placed;
}

template <class Placed>
std::size_t layer_count_of(const Placed& item) {
  // The layer count comes from whichever coder the variant holds.
  return std::visit([](const auto& coder) { return coder.layer_count(); }, item.coder);
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  store(out.data() + at, v);
}

}  // namespace

std::expected<LayeredChunkDecoder, Error> LayeredChunkDecoder::create(const LaszipVlr& vlr) {
  auto planned = plan(vlr.items);
  if (!planned) return std::unexpected(planned.error());
  LayeredChunkDecoder decoder;
  decoder.record_length_ = record_length_of(*planned);
  decoder.items_ = place_items<LayeredItemDecoder>(*planned);
  // layer_count_ starts at POINT14's layers and gains each item coder's, which gives the number of
  // size fields a chunk carries.
  for (const auto& item : decoder.items_) decoder.layer_count_ += layer_count_of(item);
  return decoder;
}

std::expected<std::size_t, Error> LayeredChunkDecoder::decode(std::span<const std::uint8_t> chunk,
                                                              std::size_t point_count, std::vector<std::uint8_t>& out,
                                                              const RecordFilter* keep) {
  // An empty chunk consumes no bytes and leaves out untouched.
  if (point_count == 0) return 0;
  if (point_count > max_layered_chunk_points) {
    return std::unexpected(codec_error("a chunk of " + std::to_string(point_count) + " points is larger than " +
                                       std::to_string(max_layered_chunk_points)));
  }
  // For example, 30-byte records with n layers give a header of 30 + 4 + 4n bytes; the first layer
  // starts right after it.
  const std::size_t header = record_length_ + 4 + 4 * layer_count_;
  if (chunk.size() < header) {
    return std::unexpected(codec_error("a chunk of " + std::to_string(chunk.size()) + " bytes is too short"));
  }
  // The stored count sits right after the raw first record and must equal the caller's count.
  const auto stored_count = load<std::uint32_t>(chunk.data() + record_length_);
  if (stored_count != point_count) {
    return std::unexpected(codec_error("a chunk holds " + std::to_string(stored_count) + " points instead of " +
                                       std::to_string(point_count)));
  }
  layers_.clear();
  std::size_t at = header;
  for (std::size_t i = 0; i < layer_count_; ++i) {
    const auto size = load<std::uint32_t>(chunk.data() + record_length_ + 4 + 4 * i);
    // at never passes chunk.size(), so this subtraction cannot wrap. Bytes after the last layer
    // are not counted in the returned size.
    if (size > chunk.size() - at) {
      return std::unexpected(codec_error("a chunk's layers run past its " + std::to_string(chunk.size()) + " bytes"));
    }
    layers_.push_back(chunk.subspan(at, size));
    at += size;
  }

  const std::size_t base = out.size();
  // out is grown before decoding; corrupt shrinks it back to base, so a failure leaves out as it
  // was.
  out.resize(base + point_count * record_length_);
  const ChunkRecords records{out.data() + base, record_length_, point_count};
  std::memcpy(records.data, chunk.data(), record_length_);
  // The change records are reset for every chunk, so chunks decode independently. The geometry
  // pass fills them, and the later passes read them.
  changes_.assign(point_count, Point14Changes{});
  const auto corrupt = [&] {
    out.resize(base);
    return std::unexpected(codec_error("corrupt chunk data"));
  };
  const Layers layers(layers_);
  constexpr std::size_t geometry_layers = Point14GeometryDecoder::layer_count;
  // A chunk of one point is its raw record; its layers, if any, code nothing.
  const bool coded = point_count > 1;
  // Geometry is decoded for every point before filtering, because the filter reads these records.
  if (coded && !geometry_.decode(records, changes_, layers.first(geometry_layers))) return corrupt();

  // The other layers are decoded as far as the last kept point: each point
  // is predicted from the ones before it, never from the ones after.
  std::size_t decoded = point_count;
  if (keep) {
    keep_.assign(point_count, 0);
    (*keep)(std::span<const std::uint8_t>(records.data, point_count * record_length_), record_length_, keep_);
    const auto last_kept = std::find_if(keep_.rbegin(), keep_.rend(), [](std::uint8_t k) { return k != 0; });
    if (last_kept == keep_.rend()) {
      out.resize(base);
      // No point is kept: out is restored, and the chunk's size is still returned so the caller
      // can step past it.
      return at;
    }
    // decoded is one past the last kept index. For example, keep_ = {0, 1, 0, 0} gives rend minus
    // the iterator = 2.
    decoded = static_cast<std::size_t>(keep_.rend() - last_kept);
  }

  if (coded && decoded > 1) {
    const ChunkRecords head{records.data, record_length_, decoded};
    if (!attributes_.decode(head, changes_, layers.subspan(geometry_layers, Point14AttributeDecoder::layer_count))) {
      return corrupt();
    }
    // Item layers start after POINT14's own layers and follow items_ order, the same order the
    // encoder appends them.
    std::size_t layer = point14_layers;
    for (auto& item : items_) {
      const std::size_t count = layer_count_of(item);
      const bool ok = std::visit(
          [&](auto& d) { return d.decode(head, item.offset, changes_, layers.subspan(layer, count)); }, item.coder);
      if (!ok) return corrupt();
      layer += count;
    }
  }

  // Without a filter every record stays in place.
  if (!keep) return at;
  std::size_t kept = 0;
  // Kept records are moved to the front in their original order, and out is cut to just those.
  for (std::size_t i = 0; i < decoded; ++i) {
    if (!keep_[i]) continue;
    if (kept != i) std::memmove(records.record(kept), records.record(i), record_length_);
    ++kept;
  }
  out.resize(base + kept * record_length_);
  return at;
}

std::expected<LayeredChunkEncoder, Error> LayeredChunkEncoder::create(const LaszipVlr& vlr) {
  auto planned = plan(vlr.items);
  if (!planned) return std::unexpected(planned.error());
  LayeredChunkEncoder encoder;
  encoder.record_length_ = record_length_of(*planned);
  encoder.items_ = place_items<LayeredItemEncoder>(*planned);
  return encoder;
}

void LayeredChunkEncoder::encode(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  // The record count is the byte count divided by record_length_. At least one record is needed,
  // since the first is copied raw below.
  const ConstChunkRecords records{bytes.data(), record_length_, bytes.size() / record_length_};
  changes_.assign(records.count, Point14Changes{});
  layers_.clear();
  // The POINT14 encoder fills changes_ first, and the item encoders below use it.
  point_.encode(records, changes_, layers_);
  for (auto& item : items_) {
    std::visit([&](auto& e) { e.encode(records, item.offset, changes_, layers_); }, item.coder);
  }
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(record_length_));
  append_u32(out, static_cast<std::uint32_t>(records.count));
  // Every layer size is written before any layer's bytes, which matches the header layout decode
  // reads.
  for (const auto& layer : layers_) append_u32(out, static_cast<std::uint32_t>(layer.size()));
  for (const auto& layer : layers_) out.insert(out.end(), layer.begin(), layer.end());
}

}  // namespace las::laz
