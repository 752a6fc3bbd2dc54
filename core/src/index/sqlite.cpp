/*
 * Wraps the SQLite C API in calls that return std::expected, with SQLite's own message text on
 * failure. open checks the name through file_name, opens without the library mutex, and sets the
 * busy timeout and extended result codes. Transaction and Statement tie an open transaction or a
 * prepared statement to an object's lifetime. The column readers check a value's storage class
 * before reading it. A Statement is prepared in its constructor, so callers ask prepared() before
 * binding or stepping.
 */
#include "index/sqlite.hpp"

#include "text/utf8.hpp"

namespace karvik_core::index::sqlite {
namespace {

// Anything unrecognised, including SQLITE_NULL, reads "Null".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

std::string invalid_type(sqlite3_stmt* stmt, int column) {
  return std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(stmt, column)) +
         " at index: " + std::to_string(column) + ", name: " + sqlite3_column_name(stmt, column);
}

}  // namespace

std::expected<std::string, std::string> file_name(std::string_view path) {
  if (path.empty()) return std::unexpected("the path is empty");
  // An embedded nul would cut the name short in the C string given to sqlite3_open_v2, so it is
  // refused with its position.
  if (const auto nul = path.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("nul byte found in provided data at position: " + std::to_string(nul));
  }
  // For example "file:a.las" becomes "./file:a.las", while "b.db" and "/data/file:a" pass
  // unchanged.
  return (path.starts_with("file:") ? "./" : "") + std::string(path);
}

std::expected<Database, std::string> open(const std::string& path, int flags) {
  auto name = file_name(path);
  if (!name) return std::unexpected(std::move(name.error()));
  sqlite3* handle = nullptr;
  // sqlite3_open_v2 usually hands back a handle even when it fails, so the handle is wrapped
  // before rc is checked, and the Database closes it on every return below.
  const int rc = sqlite3_open_v2(name->c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(handle);
  // A null handle means SQLite could not allocate a connection at all, and there is no connection
  // to ask for a message.
  if (!db) return std::unexpected("out of memory");
  // The failure text is read from the connection before the return closes it.
  if (rc != SQLITE_OK || sqlite3_busy_timeout(db.get(), kBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(sqlite3_errmsg(db.get()));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

Transaction::~Transaction() {
  // open_ is set only by a begin that succeeded and not cleared by a commit that succeeded; the
  // rollback's own result is ignored because a destructor cannot report it.
  if (!open_) return;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // A write that failed while the cache spilled leaves the pager in its error
  // state with the journal hot, which ROLLBACK does not replay and closing
  // keeps; the next read of this read-write connection replays and deletes it.
  sqlite3_exec(db_, "PRAGMA schema_version", nullptr, nullptr, nullptr);
}

std::expected<void, std::string> Transaction::begin(const char* sql) {
  auto ok = exec(db_, sql);
  // A BEGIN that fails leaves open_ false, so the destructor does not roll back a transaction that
  // never started.
  open_ = ok.has_value();
  return ok;
}

std::expected<void, std::string> Transaction::commit() {
  auto ok = exec(db_, "COMMIT");
  // A COMMIT that fails keeps open_ set, so the destructor still rolls back.
  if (ok) open_ = false;
  return ok;
}

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) {
  // A failed prepare leaves rc_ other than SQLITE_OK and stmt_ null; nothing is reported here.
  rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
}

std::expected<void, std::string> Statement::check_parameters(int supplied) const {
  // SQLite counts up to the largest parameter index, so "SELECT ?1, ?3" needs 3.
  const int needed = sqlite3_bind_parameter_count(stmt_);
  if (needed != supplied) {
    return std::unexpected("Wrong number of parameters passed to query. Got " + std::to_string(supplied) +
                           ", needed " + std::to_string(needed));
  }
  return {};
}

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Other codes, such as SQLITE_BUSY after the busy timeout, give the connection's message; the
  // statement is not reset here.
  return std::unexpected(errmsg());
}

std::expected<void, std::string> Statement::run() {
  if (stmt_ == nullptr) return std::unexpected(errmsg());  // not prepared (no memory, say): nothing to reset
  const int rc = sqlite3_step(stmt_);
  std::expected<void, std::string> result;
  if (rc != SQLITE_DONE) result = std::unexpected(rc == SQLITE_ROW ? "the statement returned rows" : errmsg());
  // Reset and clear run on success and failure alike, so this run's bindings never carry over into
  // the next.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return result;
}

std::expected<std::string, std::string> column_text(sqlite3_stmt* stmt, int column) {
  // The type is checked first because sqlite3_column_text would otherwise convert a number or a
  // blob to text.
  if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return std::unexpected(invalid_type(stmt, column));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  // An empty text may come back as a null pointer, hence ""; the length is read after the pointer
  // and is used instead of a terminator, so embedded nul bytes are kept.
  std::string text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  if (auto bad = validate_utf8(text)) {
    return std::unexpected("Conversion error from type Text at index: " + std::to_string(column) + ", " +
                           bad->describe());
  }
  return text;
}

std::expected<std::span<const std::uint8_t>, std::string> column_blob(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_BLOB) return std::unexpected(invalid_type(stmt, column));
  // An empty blob gives a null pointer with length zero, which makes an empty span. The span
  // points into SQLite's memory and lasts only until the statement is stepped, reset or finalised.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
  return std::span<const std::uint8_t>(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // For example a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::expected<void, std::string> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  // The message is allocated by SQLite and released with sqlite3_free. When sqlite3_exec gives
  // none, the connection's message is used.
  std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

}  // namespace karvik_core::index::sqlite
