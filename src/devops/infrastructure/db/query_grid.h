#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devops/infrastructure/db/rows.h"

namespace db {

/// Whether a query text is one the console runs: after white space and opening
/// parentheses, its first word is SELECT, WITH, SHOW, EXPLAIN, DESC or DESCRIBE in any
/// letter case. (INTO is refused apart, by the caller.)
bool IsReadStatement(std::string_view sql);

/// How a grid shows the values of one result column.
enum class GridValue { Integer, Float, Null, Binary, Text };

/// One column of a grid: its label, the server's type name in upper case and how its
/// values are written.
struct GridColumn {
  std::string Name;
  std::string Type;
  GridValue Value = GridValue::Text;
};

/// The grid column for the client's description of a result column.
GridColumn DescribeColumn(const st_mysql_field& field);

/// A result as the start of a JSON object: {"columns":[{"name":..,"type":..(,"binary":
/// true)},..],"rows":[[..],..] with columns in result order (duplicates kept) and rows
/// as arrays of typed values: integers as numbers while they fit in 53 bits, floats as
/// numbers, NULL as null, binary values in base64, everything else as text (invalid
/// UTF-8 as U+FFFD). At most maxRows rows are taken; one more makes it Truncated and
/// stops the reading. A row that makes the text longer than maxBytes is refused and
/// the sink is Full.
class GridRows final : public RowSink {
 public:
  GridRows(std::size_t maxRows, std::size_t maxBytes);
  void Columns(std::span<const std::string_view> labels) override;
  void Fields(const st_mysql_field* fields, unsigned count) override;
  bool Add(const char* const* values, const unsigned long* lengths) override;

  bool Truncated() const { return truncated_; }
  bool Full() const { return full_; }
  /// The object text so far, not closed: the caller adds its members and the brace.
  std::vector<std::string> TakePieces();

 private:
  static constexpr std::size_t kPieceBytes = 1 << 20;
  std::size_t maxRows_;
  std::size_t maxBytes_;
  std::vector<GridColumn> columns_;
  std::size_t rows_ = 0;
  bool truncated_ = false;
  bool full_ = false;
  std::size_t written_ = 0;
  std::vector<std::string> pieces_;
  std::string out_;
};

/// Appends one value to a JSON text as the column says it is written.
void AppendGridValue(std::string& out, GridValue how, std::string_view value);

/// Appends bytes in standard base64 (with padding).
void AppendBase64(std::string& out, std::string_view bytes);

/// Appends one CSV field (RFC 4180): quoted when it holds a comma, a quote or a line
/// break, quotes doubled; invalid UTF-8 as U+FFFD.
void AppendCsvField(std::string& out, std::string_view value);

}  // namespace db
