/*
 * Holds a tile's kept records in memory up to a byte budget and writes the rest to a scratch file
 * in the spill folder, which is made on the first overflow. Records then go back out in order
 * through a write callback. append splits each batch between memory and the file, and spill
 * creates and extends the file. drain is meant to run after the last append: it sends the memory
 * first, releases it, and then reads the file back in slices.
 */
#include "pipeline/kept_records.hpp"

namespace karvik_core::pipeline {
namespace {

TileIndexError spill_error(const las::Error& error, const std::string& dir) {
  return TileIndexError::output_error(error.io_code().message() + ": spilling kept points in " + dir);
}

}  // namespace

std::expected<void, TileIndexError> KeptRecords::append(const std::vector<std::uint8_t>& records) {
  count_ += records.size() / layout_.record_length();
  // Once a spill file exists there is no room, so later records follow the spilled ones on disk
  // and order is kept.
  const std::size_t room = !spill_ && memory_.size() < budget_ ? budget_ - memory_.size() : 0;
  // Rounded down to whole records: with a record length of 34 bytes and 100 bytes of room, 68
  // bytes stay in memory and the rest spills.
  const std::size_t in_memory = std::min(room, records.size()) / layout_.record_length() * layout_.record_length();
  memory_.insert(memory_.end(), records.begin(), records.begin() + static_cast<std::ptrdiff_t>(in_memory));
  if (in_memory == records.size()) return {};
  return spill(std::span(records).subspan(in_memory));
}

std::expected<void, TileIndexError> KeptRecords::spill(std::span<const std::uint8_t> records) {
  if (!spill_) {
    auto created = io::ScratchFile::create_in(spill_dir_);
    if (!created) return std::unexpected(spill_error(created.error(), spill_dir_));
    spill_.emplace(std::move(*created));
  }
  if (auto written = spill_->append(records); !written) return std::unexpected(spill_error(written.error(), spill_dir_));
  return {};
}

std::expected<void, TileIndexError> KeptRecords::drain(const Write& write_slice, std::size_t slice_records) {
  const std::size_t slice_bytes = slice_records * layout_.record_length();
  const std::span<const std::uint8_t> memory(memory_);
  for (std::size_t at = 0; at < memory.size(); at += slice_bytes) {
    if (auto ok = write_slice(layout_, memory.subspan(at, std::min(slice_bytes, memory.size() - at))); !ok) return ok;
  }
  // Swapping with an empty vector releases the capacity; clear would keep it.
  std::vector<std::uint8_t>().swap(memory_);
  if (!spill_) return {};
  std::vector<std::uint8_t> slice;
  for (std::uint64_t at = 0; at < spill_->size(); at += slice.size()) {
    // The last slice may be shorter than slice_bytes; the loop advances by the size actually read.
    slice.resize(static_cast<std::size_t>(std::min<std::uint64_t>(slice_bytes, spill_->size() - at)));
    if (auto read = spill_->read_at(at, slice); !read) return std::unexpected(spill_error(read.error(), spill_dir_));
    if (auto ok = write_slice(layout_, slice); !ok) return ok;
  }
  return {};
}

}  // namespace karvik_core::pipeline
