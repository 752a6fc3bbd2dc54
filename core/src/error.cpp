/*
 * Renders a TileIndexError three ways: to_string joins a kind-specific prefix for users with the
 * payload's message, debug_string names the kind and quotes the payload, and source gives a
 * las::Error or std::error_code payload as the cause. extraction_failure and indexing_failure put
 * the command's own words before to_string for the CLI's messages.
 */
#include "error.hpp"

#include "text/debug_quote.hpp"

namespace karvik_core {
namespace {

// The enumerator's name as written, for debug_string; a value outside the enum gives an empty
// name.
const char* kind_name(TileIndexError::Kind kind) {
  switch (kind) {
    case TileIndexError::Kind::GeoPackageOpen: return "GeoPackageOpen";
    case TileIndexError::Kind::TileQuery: return "TileQuery";
    case TileIndexError::Kind::InvalidGeometry: return "InvalidGeometry";
    case TileIndexError::Kind::PointCloudIO: return "PointCloudIO";
    case TileIndexError::Kind::NoTilesFound: return "NoTilesFound";
    case TileIndexError::Kind::OutputError: return "OutputError";
    case TileIndexError::Kind::Io: return "Io";
    case TileIndexError::Kind::Cancelled: return "Cancelled";
    case TileIndexError::Kind::TileSkipped: return "TileSkipped";
  }
  return "";
}

const char* prefix(TileIndexError::Kind kind) {
  switch (kind) {
    case TileIndexError::Kind::GeoPackageOpen: return "Failed to open GeoPackage: ";
    case TileIndexError::Kind::TileQuery: return "Failed to query tiles: ";
    case TileIndexError::Kind::InvalidGeometry: return "Invalid geometry in tile index: ";
    case TileIndexError::Kind::PointCloudIO: return "LAS/LAZ file error: ";
    // NoTilesFound and Cancelled are whole messages with no ": " after them, and TileSkipped has
    // no prefix, so its text is its payload alone.
    case TileIndexError::Kind::NoTilesFound: return "No tiles found intersecting the extraction geometry";
    case TileIndexError::Kind::OutputError: return "Output file error: ";
    case TileIndexError::Kind::Io: return "I/O error: ";
    case TileIndexError::Kind::Cancelled: return "Extraction cancelled";
    case TileIndexError::Kind::TileSkipped: return "";
  }
  return "";
}

}  // namespace

std::string TileIndexError::to_string() const {
  std::string text = prefix(kind_);
  // The variant holds one alternative, so at most one of these three appends; any other
  // alternative leaves the prefix alone.
  if (const auto* s = std::get_if<std::string>(&payload_)) text += *s;
  if (const auto* e = std::get_if<las::Error>(&payload_)) text += e->message();
  if (const auto* c = std::get_if<std::error_code>(&payload_)) text += c->message();
  return text;
}

std::string TileIndexError::debug_string() const {
  std::string payload;
  if (const auto* s = std::get_if<std::string>(&payload_)) payload = debug_quote(*s);
  if (const auto* e = std::get_if<las::Error>(&payload_)) payload = debug_quote(e->message());
  if (const auto* c = std::get_if<std::error_code>(&payload_)) {
    // An error code shows its number and its quoted message, e.g. Io(code: 2, message: ...).
    payload = "code: ";
    payload += std::to_string(c->value());
    payload += ", message: ";
    payload += debug_quote(c->message());
  }
  std::string text = kind_name(kind_);
  // Without a payload the kind name stands alone, e.g. "Cancelled".
  if (!payload.empty()) {
    text += '(';
    text += payload;
    text += ')';
  }
  return text;
}

std::optional<TileIndexError::Cause> TileIndexError::source() const {
  // Only las::Error and error_code payloads are causes; a string payload gives none.
  if (const auto* e = std::get_if<las::Error>(&payload_)) return Cause(*e);
  if (const auto* c = std::get_if<std::error_code>(&payload_)) return Cause(*c);
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const TileIndexError& error) { return out << error.to_string(); }

std::string extraction_failure(const TileIndexError& error) { return "Extraction failed: " + error.to_string(); }

std::string indexing_failure(const TileIndexError& error) { return "Indexing failed: " + error.to_string(); }

}  // namespace karvik_core
