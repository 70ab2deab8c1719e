/*
 * Builds CSV text in one buffer as a query pushes its columns and rows in, and hands it to the
 * writer in pieces of whole lines. A refused start or write sets a lasting failure flag that makes
 * later calls to Add and Finish answer false.
 */
#include "devops/infrastructure/db/csv_export.h"

#include <mysql.h>

#include <utility>

namespace db {

CsvRows::CsvRows(std::function<bool()> start, std::function<bool(std::string_view)> write,
                 std::size_t flushBytes)
    : start_(std::move(start)), write_(std::move(write)), flushBytes_(flushBytes) {}

void CsvRows::Columns(std::span<const std::string_view> labels) {
  // Text stands unless Fields follows; QueryBound calls only Columns, so its values are never put
  // in base64.
  kinds_.assign(labels.size(), GridValue::Text);
  started_ = true;
  if (!start_()) {
    // Columns returns nothing, so the refusal reaches the query through the next Add.
    failed_ = true;
    return;
  }
  for (std::size_t k = 0; k < labels.size(); ++k) {
    if (k > 0) out_ += ',';
    AppendCsvField(out_, labels[k]);
  }
  if (!labels.empty()) out_ += "\r\n";
}

void CsvRows::Fields(const st_mysql_field* fields, unsigned count) {
  kinds_.clear();
  for (unsigned k = 0; k < count; ++k) {
    kinds_.push_back(DescribeColumn(fields[k]).Value == GridValue::Binary ? GridValue::Binary
                                                                          : GridValue::Text);
  }
}

bool CsvRows::Add(const char* const* values, const unsigned long* lengths) {
  if (failed_) return false;
  for (std::size_t k = 0; k < kinds_.size(); ++k) {
    if (k > 0) out_ += ',';
    // The comma is already out, so a NULL keeps its place: a, NULL, b gives "a,,b".
    if (values[k] == nullptr) continue;
    const std::string_view value(values[k], lengths[k]);
    if (kinds_[k] == GridValue::Binary) {
      AppendBase64(out_, value);
    } else {
      AppendCsvField(out_, value);
    }
  }
  out_ += "\r\n";
  ++rows_;
  // Checked after the whole row: at 65536, a row ending at 65540 goes out in one 65540-byte piece.
  return out_.size() < flushBytes_ || flush();
}

bool CsvRows::Finish() {
  if (failed_) return false;
  return out_.empty() || flush();
}

bool CsvRows::flush() {
  if (!write_(out_)) {
    failed_ = true;
    return false;
  }
  out_.clear();
  return true;
}

}  // namespace db
