#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devops/infrastructure/db/query_grid.h"
#include "devops/infrastructure/db/rows.h"

namespace db {

/// A result written out as RFC 4180 CSV while it is read: a header line of the labels,
/// then one line per row, CRLF line ends, NULL as an empty field, binary values in
/// base64. start is called once the columns are known, before the first byte; write
/// takes the text in pieces of about flushBytes. Either answering false (the peer is
/// gone) stops the reading.
class CsvRows final : public RowSink {
 public:
  static constexpr std::size_t kFlushBytes = 64 << 10;

  CsvRows(std::function<bool()> start, std::function<bool(std::string_view)> write,
          std::size_t flushBytes = kFlushBytes);
  void Columns(std::span<const std::string_view> labels) override;
  void Fields(const st_mysql_field* fields, unsigned count) override;
  bool Add(const char* const* values, const unsigned long* lengths) override;
  /// Writes what is still held; false when the writer refused it.
  bool Finish();

  /// Whether start was called (after that, a failure can only cut the output short).
  bool Started() const { return started_; }
  std::int64_t RowCount() const { return rows_; }

 private:
  bool flush();

  std::function<bool()> start_;
  std::function<bool(std::string_view)> write_;
  std::size_t flushBytes_;
  std::vector<GridValue> kinds_;
  bool started_ = false;
  bool failed_ = false;
  std::int64_t rows_ = 0;
  std::string out_;
};

}  // namespace db
