/*
 * Implements two sinks that collect a query's rows: MapRows as maps from label to text, JsonRows
 * as the text of a JSON array. Columns has to come before the first Add, because Add finds its
 * values by the labels or positions stored there. JsonRows writes into out_ and moves filled
 * pieces to full_; Take and TakePieces hand the text over and start it again.
 */
#include "devops/infrastructure/db/rows.h"

#include <algorithm>

#include "base/utils/json_writer.h"

namespace db {

void MapRows::Columns(std::span<const std::string_view> labels) {
  labels_.assign(labels.begin(), labels.end());
}

bool MapRows::Add(const char* const* values, const unsigned long* lengths) {
  Row row;
  for (std::size_t k = 0; k < labels_.size(); ++k) {
    row[labels_[k]] = values[k] ? std::string(values[k], lengths[k]) : std::string();
  }
  rows_.push_back(std::move(row));
  return true;
}

void JsonRows::Columns(std::span<const std::string_view> labels) {
  // The last column of each label, keyed by the label's bytes.
  std::map<std::string_view, std::size_t> last;
  // The labels id, name, id give id the column 2 and name the column 1, so Add writes column 2 and
  // then column 1.
  for (std::size_t k = 0; k < labels.size(); ++k) last[labels[k]] = k;
  keys_.clear();
  for (const auto& [label, column] : last) {
    std::string key;
    utils::json::AppendString(key, label);
    key += ':';
    keys_.emplace_back(std::move(key), column);
  }
}

JsonRows::JsonRows(std::size_t pieceBytes, std::size_t maxBytes)
    : pieceBytes_(pieceBytes == 0 ? 1 : pieceBytes), maxBytes_(maxBytes) {}

bool JsonRows::Add(const char* const* values, const unsigned long* lengths) {
  if (refused_) return false;
  const std::size_t mark = out_.size();
  if (!empty_) out_ += ',';
  out_ += '{';
  // The closing brackets count too; a long row is stopped as soon as it is too long.
  auto over = [&] { return written_ + out_.size() + 2 > maxBytes_; };
  bool first = true;
  for (const auto& [key, column] : keys_) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    if (values[column]) {
      utils::json::AppendString(out_, std::string_view(values[column], lengths[column]));
    } else {
      out_ += "\"\"";
    }
    if (over()) break;
  }
  // For a first row with the one value a = "1" the text is 9 bytes here, and 2 more for "}" and
  // "]" make 11: a maxBytes_ of 11 takes the row, 10 refuses it.
  if (over()) {
    // The separating comma goes as well, so the rows already taken can still be closed into valid
    // text.
    out_.resize(mark);
    refused_ = true;
    return false;
  }
  out_ += '}';
  empty_ = false;
  if (out_.size() >= pieceBytes_) {
    written_ += out_.size();
    full_.push_back(std::move(out_));
    out_ = std::string();
    // Room for the usual row past the mark, so a piece is seldom regrown.
    out_.reserve(pieceBytes_ + pieceBytes_ / 16);
  }
  return true;
}

std::vector<std::string> JsonRows::TakePieces() {
  out_ += ']';
  std::vector<std::string> pieces = std::move(full_);
  pieces.push_back(std::move(out_));
  full_.clear();
  out_ = "[";
  empty_ = true;
  written_ = 0;
  refused_ = false;
  return pieces;
}

std::string JsonRows::Take() {
  std::vector<std::string> pieces = TakePieces();
  if (pieces.size() == 1) return std::move(pieces.front());
  std::size_t size = 0;
  for (const std::string& p : pieces) size += p.size();
  std::string text;
  text.reserve(size);
  for (const std::string& p : pieces) text += p;
  return text;
}

}  // namespace db
