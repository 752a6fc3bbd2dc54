/*
 * Reads a COPC octree's info record and hierarchy pages, then maps each node that holds points
 * onto the LAZ chunk at its offset. Info::parse checks the root cube. HierarchyReader walks the
 * pages from a stack, checks every 32-byte entry, and either queues the child page an entry points
 * to or keeps the entry as a node. chunk_cubes then matches the nodes one to one with the chunk
 * table and gives each chunk its node's cube, padded by one scale step. The reader's set of seen
 * page offsets and its running total of page bytes make a cyclic or oversized hierarchy fail
 * instead of looping or growing without end.
 */
#include "las/copc/copc.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <unordered_set>

#include "las/format/bytes.hpp"

namespace las::copc {

namespace {

// Each hierarchy entry holds four int32 key fields, a uint64 offset, an int32 byte size and an
// int32 point count, in the order read_entry decodes them.
constexpr std::size_t entry_size = 32;
// Pages are read this many entries at a time, whatever their size.
constexpr std::size_t entries_per_read = 1024;

// A hierarchy page waiting to be read: its byte range and the key whose subtree every one of its
// entries must lie in.
struct Page {
  Key key;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Formats a key as depth-x-y-z for error messages, for example 1-1-0-1.
std::string text(const Key& key) {
  return std::to_string(key.depth) + "-" + std::to_string(key.x) + "-" + std::to_string(key.y) + "-" +
         std::to_string(key.z);
}

// 0 <= v < 2^depth.
bool fits_depth(std::int32_t v, std::int32_t depth) { return v >= 0 && (depth >= 31 || v < (1 << depth)); }

// Negative depth is refused first, so fits_depth never shifts by a negative amount.
bool is_valid(const Key& key) {
  return key.depth >= 0 && fits_depth(key.x, key.depth) && fits_depth(key.y, key.depth) &&
         fits_depth(key.z, key.depth);
}

// `inner` is `outer` or lies in its subtree; both valid.
bool contains(const Key& outer, const Key& inner) {
  // A shallower key cannot be a descendant, and this check also keeps shift non-negative.
  if (inner.depth < outer.depth) return false;
  const int shift = inner.depth - outer.depth;
  // Drops the low shift bits to get the coordinate at outer's depth; for example, inner 2-3-1-2
  // under an outer of depth 1 gives 1-1-0-1. Shifts of 31 or more are not performed, and any valid
  // non-negative int32 maps to 0 there.
  const auto ancestor = [shift](std::int32_t v) { return shift >= 31 ? 0 : v >> shift; };
  return ancestor(inner.x) == outer.x && ancestor(inner.y) == outer.y && ancestor(inner.z) == outer.z;
}

// Checks offset first and then compares size with the room left, so offset + size is never
// computed and cannot wrap; an offset of 2^64-9 fails at offset <= file_size.
bool lies_within(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// Walks the hierarchy from the root page. enqueue checks a page reference and pushes it on
// pending_. read pops pages and read_page decodes their entries, and read_entry either enqueues a
// child page or appends a node. The first error ends the whole walk.
class HierarchyReader {
 public:
  HierarchyReader(const laz::ReadAt& read_at, std::uint64_t file_size, std::uint64_t max_nodes)
      : read_at_(read_at), file_size_(file_size), max_nodes_(max_nodes) {}

  std::expected<std::vector<Node>, Error> read(const Info& info) {
    // The root page is keyed 0-0-0-0, so every valid key lies in its subtree.
    if (auto ok = enqueue({Key{}, info.root_page_offset, info.root_page_size}); !ok) return std::unexpected(ok.error());
    while (!pending_.empty()) {
      // Pages are taken from the back, so the pages queued last are read first, and node order
      // follows this traversal.
      const Page page = pending_.back();
      pending_.pop_back();
      if (auto ok = read_page(page); !ok) return std::unexpected(ok.error());
    }
    // Moving out leaves nodes_ unusable for a second call; read_hierarchy builds a fresh reader
    // for each walk.
    return std::move(nodes_);
  }

 private:
  std::expected<void, Error> enqueue(const Page& page) {
    const std::string where = "the hierarchy page of " + std::to_string(page.size) + " bytes at byte " +
                              std::to_string(page.offset);
    // A zero-byte page passes this check and is read as holding no entries.
    if (page.size % entry_size != 0) return std::unexpected(copc_error(where + " is not a whole number of entries"));
    if (!lies_within(page.offset, page.size, file_size_)) {
      return std::unexpected(copc_error(where + " lies outside the file (" + std::to_string(file_size_) + " bytes)"));
    }
    // Pages are keyed by offset alone, so a second reference to the same start is refused even
    // with another size or key; this stops cycles such as a child page pointing back at the root.
    if (!seen_.insert(page.offset).second) return std::unexpected(copc_error(where + " is referenced twice"));
    // Sound pages do not overlap, so together they fit in the file; this
    // bounds the work and the pages held pending.
    if (page.size > file_size_ - page_bytes_) {
      return std::unexpected(copc_error(where + " takes the pages beyond the size of the file"));
    }
    // page_bytes_ stays at most file_size_, so the subtraction in the check above cannot wrap.
    page_bytes_ += page.size;
    pending_.push_back(page);
    return {};
  }

  std::expected<void, Error> read_page(const Page& page) {
    // A 32 KiB buffer is reused for every piece, so memory does not depend on the size a page
    // claims.
    std::array<std::uint8_t, entries_per_read * entry_size> buffer;
    const std::uint64_t count = page.size / entry_size;
    for (std::uint64_t first = 0; first < count; first += entries_per_read) {
      // The last piece may be short: a page of 2500 entries reads 1024, 1024 and then 452.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(entries_per_read, count - first));
      const std::span<std::uint8_t> bytes(buffer.data(), n * entry_size);
      // The read stays inside the file because enqueue checked that the whole page lies within it.
      if (auto ok = read_at_(page.offset + first * entry_size, bytes); !ok) return std::unexpected(ok.error());
      for (std::size_t i = 0; i < n; ++i) {
        // first + i is the entry's index within the whole page; error messages show it one-based.
        if (auto ok = read_entry(page, first + i, bytes.data() + i * entry_size); !ok) {
          return std::unexpected(ok.error());
        }
      }
    }
    return {};
  }

  std::expected<void, Error> read_entry(const Page& page, std::uint64_t index, const std::uint8_t* at) {
    const Key key{load<std::int32_t>(at), load<std::int32_t>(at + 4), load<std::int32_t>(at + 8),
                  load<std::int32_t>(at + 12)};
    const auto offset = load<std::uint64_t>(at + 16);
    const auto byte_size = load<std::int32_t>(at + 24);
    const auto point_count = load<std::int32_t>(at + 28);
    const auto fail = [&](const std::string& what) {
      return std::unexpected(copc_error("entry " + std::to_string(index + 1) + " of the hierarchy page at byte " +
                                        std::to_string(page.offset) + " (key " + text(key) + ") " + what));
    };
    if (!is_valid(key)) return fail("is not a key of the octree");
    // The check uses the page's own key, so a child page can only list keys in the subtree of the
    // entry that referenced it.
    if (!contains(page.key, key)) return fail("lies outside the page's subtree " + text(page.key));
    // A point count of -1 marks a reference to a child page; offset and byte_size then describe
    // that page, and enqueue checks it.
    if (point_count == -1) {
      if (byte_size < 0) return fail("has a negative page size");
      return enqueue({key, offset, static_cast<std::uint64_t>(byte_size)});
    }
    // An entry with no points is accepted but adds no node.
    if (point_count == 0) return {};
    if (point_count < 0) return fail("has a point count of " + std::to_string(point_count));
    // A node with points needs a positive byte size, which also lets the casts below keep their
    // values.
    if (byte_size <= 0) return fail("holds points in " + std::to_string(byte_size) + " bytes");
    if (!lies_within(offset, static_cast<std::uint64_t>(byte_size), file_size_)) {
      return fail("has its points outside the file");
    }
    // chunk_cubes passes the chunk count as the limit, since each node must own a distinct chunk;
    // the limit also bounds nodes_.
    if (nodes_.size() >= max_nodes_) {
      return fail("is one node more than the " + std::to_string(max_nodes_) + " the file can hold");
    }
    nodes_.push_back({key, offset, static_cast<std::uint64_t>(byte_size), static_cast<std::uint64_t>(point_count)});
    return {};
  }

  // Borrowed, so the ReadAt must outlive the reader.
  const laz::ReadAt& read_at_;
  std::uint64_t file_size_;
  std::uint64_t max_nodes_;
  // A stack of checked pages not yet read.
  std::vector<Page> pending_;
  // Offsets of every page ever enqueued, the root included.
  std::unordered_set<std::uint64_t> seen_;
  // The sum of the sizes of all enqueued pages.
  std::uint64_t page_bytes_ = 0;
  std::vector<Node> nodes_;
};

// The cube grown by one scale step on every side.
Bounds padded(Bounds cube, const Transforms& transforms) {
  // abs keeps the padding outward whatever the sign of a scale; scales of 0.01, 0.5 and 0.25 widen
  // each side by 0.01 in x, 0.5 in y and 0.25 in z.
  const Vector3 step{std::abs(transforms.x.scale), std::abs(transforms.y.scale), std::abs(transforms.z.scale)};
  cube.min = {cube.min.x - step.x, cube.min.y - step.y, cube.min.z - step.z};
  cube.max = {cube.max.x + step.x, cube.max.y + step.y, cube.max.z + step.z};
  return cube;
}

}  // namespace

Error copc_error(std::string_view what) { return Error(std::string("copc error: ") + std::string(what)); }

std::expected<Info, Error> Info::parse(std::span<const std::uint8_t> data) {
  // Longer data is accepted; only the leading fields are read.
  if (data.size() < size) {
    return std::unexpected(
        copc_error("the info record holds " + std::to_string(data.size()) + " bytes, not " + std::to_string(size)));
  }
  const std::uint8_t* at = data.data();
  Info info;
  info.center = {load<double>(at), load<double>(at + 8), load<double>(at + 16)};
  info.halfsize = load<double>(at + 24);
  info.spacing = load<double>(at + 32);
  info.root_page_offset = load<std::uint64_t>(at + 40);
  info.root_page_size = load<std::uint64_t>(at + 48);
  info.gps_time_min = load<double>(at + 56);
  info.gps_time_max = load<double>(at + 64);
  // Every corner and edge of the cube must be finite, or its nodes' cubes are not.
  const auto spans = [&](double center) {
    // Both faces of each axis are checked, so the root cube's min and max corners are finite.
    return std::isfinite(center - info.halfsize) && std::isfinite(center + info.halfsize);
  };
  // cube_of scales down 2*halfsize, so it must be finite too: a halfsize of 1e308 passes the
  // per-axis checks but doubles to infinity.
  const bool finite = std::isfinite(2.0 * info.halfsize) && spans(info.center.x) && spans(info.center.y) &&
                      spans(info.center.z);
  // The negated comparison refuses a zero or negative halfsize.
  if (!finite || !(info.halfsize > 0.0)) return std::unexpected(copc_error("the octree's root cube is not a cube"));
  return info;
}

const Vlr* find_info_vlr(const Header& header) {
  const auto& vlrs = header.vlrs();
  // Returns the first VLR that matches both ids; any later match is ignored.
  const auto found = std::find_if(vlrs.begin(), vlrs.end(), [](const Vlr& vlr) {
    return vlr.user_id == Info::user_id && vlr.record_id == Info::record_id;
  });
  return found == vlrs.end() ? nullptr : &*found;
}

Bounds cube_of(const Info& info, const Key& key) {
  // The cell edge at this depth is 2*halfsize / 2^depth. ldexp avoids an integer shift, so depths
  // beyond 31 still work; for example, halfsize 8 at depth 1 gives a cell of 8.
  const double cell = std::ldexp(2.0 * info.halfsize, -key.depth);
  // Each axis counts cells up from the root's low face: center 10, halfsize 8 and index 1 at depth
  // 1 give low 10 and high 18. The high face uses i + 1.0 in double, so i + 1 is never computed in
  // int32.
  const auto low = [&](double center, std::int32_t i) { return center - info.halfsize + i * cell; };
  const auto high = [&](double center, std::int32_t i) { return center - info.halfsize + (i + 1.0) * cell; };
  return {{low(info.center.x, key.x), low(info.center.y, key.y), low(info.center.z, key.z)},
          {high(info.center.x, key.x), high(info.center.y, key.y), high(info.center.z, key.z)}};
}

std::expected<std::vector<Node>, Error> read_hierarchy(const Info& info, const laz::ReadAt& read_at,
                                                       std::uint64_t file_size, std::uint64_t max_nodes) {
  return HierarchyReader(read_at, file_size, max_nodes).read(info);
}

std::expected<std::optional<std::vector<Bounds>>, Error> chunk_cubes(const Header& header,
                                                                     const laz::ReadAt& read_at,
                                                                     std::uint64_t file_size,
                                                                     const laz::ChunkLayout& chunks) {
  // A file with no info VLR is not treated as COPC; it yields an empty optional rather than an
  // error.
  const Vlr* vlr = find_info_vlr(header);
  if (vlr == nullptr) return std::nullopt;
  auto info = Info::parse(vlr->data);
  if (!info) return std::unexpected(info.error());
  // Nodes are matched to chunks by offset, which needs the chunk sizes to come from a table.
  if (chunks.sizes != laz::ChunkLayout::Sizes::from_table) {
    return std::unexpected(copc_error("the point data has no chunk table to find the octree's nodes in"));
  }
  // The chunk count caps the nodes, since each node needs a chunk of its own.
  auto nodes = read_hierarchy(*info, read_at, file_size, chunks.chunks.size());
  if (!nodes) return std::unexpected(nodes.error());

  const auto& located = chunks.chunks;
  std::vector<Bounds> cubes(located.size());
  std::vector<bool> covered(located.size(), false);
  for (const Node& node : *nodes) {
    const auto fail = [&](const std::string& what) {
      return std::unexpected(copc_error("the node " + text(node.key) + " at byte " + std::to_string(node.offset) +
                                        " " + what));
    };
    // lower_bound relies on chunk offsets being in ascending order; it finds the first chunk at or
    // after the node's offset, and only an exact match is accepted.
    const auto chunk = std::lower_bound(located.begin(), located.end(), node.offset,
                                        [](const laz::ChunkLocation& c, std::uint64_t offset) { return c.offset < offset; });
    if (chunk == located.end() || chunk->offset != node.offset) return fail("is not at the start of a chunk");
    const auto i = static_cast<std::size_t>(chunk - located.begin());
    // covered both refuses two nodes on one chunk and later reveals chunks left without a node.
    if (covered[i]) return fail("shares its chunk with another node");
    if (chunk->byte_count != node.byte_count || chunk->point_count != node.point_count) {
      return fail("holds " + std::to_string(node.point_count) + " points in " + std::to_string(node.byte_count) +
                  " bytes, its chunk " + std::to_string(chunk->point_count) + " points in " +
                  std::to_string(chunk->byte_count) + " bytes");
    }
    covered[i] = true;
    // cubes is indexed by chunk, not by the order in which the nodes were read.
    cubes[i] = padded(cube_of(*info, node.key), header.transforms());
  }
  // With no chunk shared and no more nodes than chunks, an uncovered chunk means there were fewer
  // nodes than chunks; it is reported one-based.
  const auto orphan = std::find(covered.begin(), covered.end(), false);
  if (orphan != covered.end()) {
    const auto i = static_cast<std::size_t>(orphan - covered.begin());
    return std::unexpected(copc_error("chunk " + std::to_string(i + 1) + " at byte " +
                                      std::to_string(located[i].offset) + " belongs to no node of the octree"));
  }
  return cubes;
}

}  // namespace las::copc
