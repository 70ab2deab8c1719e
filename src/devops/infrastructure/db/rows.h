#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct st_mysql_field;

namespace db {

/// One result row: column label to the value's text (NULL as the empty text).
using Row = std::map<std::string, std::string>;
using Rows = std::vector<Row>;
/// Table name to the texts of its columns, for the query editor.
using EditorHints = std::map<std::string, std::vector<std::string>>;

/// Where the row reading puts a result: the labels once, then each row as it arrives.
/// values[k] is null for SQL NULL; lengths[k] counts its bytes. Add answers false when
/// the sink takes no more rows: the reading stops there and fails.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void Columns(std::span<const std::string_view> labels) = 0;
  /// The client's description of the same columns, right after Columns; for sinks that
  /// need the types.
  virtual void Fields(const st_mysql_field* /*fields*/, unsigned /*count*/) {}
  virtual bool Add(const char* const* values, const unsigned long* lengths) = 0;
};

/// Rows collected as maps; a later column with the same label overwrites an earlier one.
class MapRows final : public RowSink {
 public:
  void Columns(std::span<const std::string_view> labels) override;
  bool Add(const char* const* values, const unsigned long* lengths) override;
  Rows Take() { return std::move(rows_); }

 private:
  std::vector<std::string> labels_;
  Rows rows_;
};

/// Rows written straight into one JSON array text, each row an object whose keys are
/// the labels in ascending byte order, each holding the value of the last column with
/// that label. Invalid UTF-8 in labels or values becomes U+FFFD. The text is kept in
/// consecutive pieces of about pieceBytes each, so a large result is never regrown and
/// copied whole. A row that makes the text, closed, longer than maxBytes is refused and
/// the sink is Full from then on.
class JsonRows final : public RowSink {
 public:
  static constexpr std::size_t kPieceBytes = 1 << 20;
  static constexpr std::size_t kNoBound = static_cast<std::size_t>(-1);

  explicit JsonRows(std::size_t pieceBytes = kPieceBytes, std::size_t maxBytes = kNoBound);
  void Columns(std::span<const std::string_view> labels) override;
  bool Add(const char* const* values, const unsigned long* lengths) override;
  bool Full() const { return refused_; }
  /// The array text ("[]" when no row came) as pieces whose concatenation is the text;
  /// the sink starts over empty.
  std::vector<std::string> TakePieces();
  /// The same text in one piece.
  std::string Take();

 private:
  // Per key, in output order: the quoted key with its colon, and the column it reads.
  std::vector<std::pair<std::string, std::size_t>> keys_;
  std::size_t pieceBytes_;
  std::size_t maxBytes_;
  std::size_t written_ = 0;  // bytes of the pieces already written
  bool refused_ = false;
  std::vector<std::string> full_;  // pieces already written
  std::string out_ = "[";          // the piece being written
  bool empty_ = true;
};

}  // namespace db
