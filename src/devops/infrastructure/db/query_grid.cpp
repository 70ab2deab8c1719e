/*
 * Turns a MySQL result into the JSON text of a typed grid, and holds the statement check and the
 * base64 and CSV writers that go with it. The row reading calls Columns, Fields and then Add for
 * each row; the types that Fields derives through DescribeColumn decide how AppendGridValue writes
 * each cell. Rows gather in out_, which moves to pieces_ once it is large enough. TakePieces puts
 * the column list in front, so it is called after the last row.
 */
#include "devops/infrastructure/db/query_grid.h"

#include <mysql.h>
#include <sodium.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstdint>

#include "base/utils/json_writer.h"
#include "base/utils/parse.h"
#include "base/utils/utf8.h"

namespace db {
namespace {

// The character set number the server gives binary strings.
constexpr unsigned kBinaryCharset = 63;
// Integers beyond this lose digits in a JavaScript number.
constexpr std::uint64_t kMaxExactInteger = (std::uint64_t{1} << 53) - 1;
constexpr std::array<std::string_view, 6> kReadWords = {"SELECT",  "WITH", "SHOW",
                                                        "EXPLAIN", "DESC", "DESCRIBE"};

// Bytes from 0x80 up count as word bytes, so a keyword run together with a multi-byte character
// reads as one longer word and does not match.
bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// Negative texts are parsed signed and the others unsigned, since an unsigned BIGINT can pass the
// int64 range. 9007199254740991 fits; 9007199254740992 does not, and AppendGridValue then writes
// it as a quoted string with its digits intact.
bool FitsExactly(std::string_view text) {
  if (!text.empty() && text.front() == '-') {
    const auto v = utils::ParseInt<std::int64_t>(text);
    return v && *v >= -static_cast<std::int64_t>(kMaxExactInteger);
  }
  const auto v = utils::ParseInt<std::uint64_t>(text);
  return v && *v <= kMaxExactInteger;
}

// JSON's number grammar: -?(0|[1-9]d*)(.d+)?([eE][+-]?d+)?
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero must be the whole integer part: for "007" i stops at 1, the later parts do not
  // match and the final length test fails.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::string_view StringTypeName(const MYSQL_FIELD& f, bool binary) {
  // The server sends ENUM and SET columns as MYSQL_TYPE_STRING with a flag, so the flags are
  // tested before the type.
  if (f.flags & ENUM_FLAG) return "ENUM";
  if (f.flags & SET_FLAG) return "SET";
  switch (f.type) {
    case MYSQL_TYPE_STRING:
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_TINY_BLOB:
      return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB:
      return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB:
      return binary ? "LONGBLOB" : "LONGTEXT";
    default:
      return binary ? "BLOB" : "TEXT";
  }
}

// Server types whose name and value form do not depend on the column's character set.
struct FixedType {
  enum_field_types Type;
  std::string_view Name;
  GridValue Value;
};
constexpr FixedType kFixedTypes[] = {
    {MYSQL_TYPE_TINY, "TINYINT", GridValue::Integer},
    {MYSQL_TYPE_SHORT, "SMALLINT", GridValue::Integer},
    {MYSQL_TYPE_INT24, "MEDIUMINT", GridValue::Integer},
    {MYSQL_TYPE_LONG, "INT", GridValue::Integer},
    {MYSQL_TYPE_LONGLONG, "BIGINT", GridValue::Integer},
    {MYSQL_TYPE_YEAR, "YEAR", GridValue::Integer},
    {MYSQL_TYPE_FLOAT, "FLOAT", GridValue::Float},
    {MYSQL_TYPE_DOUBLE, "DOUBLE", GridValue::Float},
    {MYSQL_TYPE_DECIMAL, "DECIMAL", GridValue::Text},
    {MYSQL_TYPE_NEWDECIMAL, "DECIMAL", GridValue::Text},
    {MYSQL_TYPE_DATE, "DATE", GridValue::Text},
    {MYSQL_TYPE_NEWDATE, "DATE", GridValue::Text},
    {MYSQL_TYPE_TIME, "TIME", GridValue::Text},
    {MYSQL_TYPE_TIME2, "TIME", GridValue::Text},
    {MYSQL_TYPE_DATETIME, "DATETIME", GridValue::Text},
    {MYSQL_TYPE_DATETIME2, "DATETIME", GridValue::Text},
    {MYSQL_TYPE_TIMESTAMP, "TIMESTAMP", GridValue::Text},
    {MYSQL_TYPE_TIMESTAMP2, "TIMESTAMP", GridValue::Text},
    {MYSQL_TYPE_NULL, "NULL", GridValue::Null},
    {MYSQL_TYPE_BIT, "BIT", GridValue::Binary},
    {MYSQL_TYPE_JSON, "JSON", GridValue::Text},
    {MYSQL_TYPE_ENUM, "ENUM", GridValue::Text},
    {MYSQL_TYPE_SET, "SET", GridValue::Text},
    {MYSQL_TYPE_GEOMETRY, "GEOMETRY", GridValue::Binary},
};

}  // namespace

bool IsReadStatement(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() &&
         (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' || sql[i] == '(')) {
    ++i;
  }
  std::size_t end = i;
  while (end < sql.size() && IsWordByte(static_cast<unsigned char>(sql[end]))) ++end;
  // For "(select 1)" i is 1 and end is 7, so the word is "select".
  const std::string_view word = sql.substr(i, end - i);
  for (std::string_view w : kReadWords) {
    if (boost::beast::iequals(word, w)) return true;
  }
  return false;
}

GridColumn DescribeColumn(const MYSQL_FIELD& f) {
  GridColumn c;
  c.Name.assign(f.name, f.name_length);
  // The table is tried first because numeric and date columns also carry the binary character set
  // number; judged by that alone, they would come out as base64.
  for (const FixedType& t : kFixedTypes) {
    if (t.Type == f.type) {
      c.Type = t.Name;
      c.Value = t.Value;
      return c;
    }
  }
  // The string and blob types: the character set tells text from bytes.
  const bool binary = f.charsetnr == kBinaryCharset;
  c.Type = StringTypeName(f, binary);
  if (binary) c.Value = GridValue::Binary;
  return c;
}

// A number that fails its check leaves the switch and is written as a quoted string, so its digits
// survive. The Null form would take that path too, but SQL NULLs are written by GridRows::Add and
// do not arrive here.
void AppendGridValue(std::string& out, GridValue how, std::string_view value) {
  switch (how) {
    case GridValue::Integer:
      if (FitsExactly(value)) {
        out += value;
        return;
      }
      break;
    case GridValue::Float:
      if (IsJsonNumber(value)) {
        out += value;
        return;
      }
      break;
    case GridValue::Binary:
      out += '"';
      AppendBase64(out, value);
      out += '"';
      return;
    default:
      break;
  }
  utils::json::AppendString(out, value);
}

GridRows::GridRows(std::size_t maxRows, std::size_t maxBytes)
    : maxRows_(maxRows), maxBytes_(maxBytes) {}

void GridRows::Columns(std::span<const std::string_view> labels) {
  // Fields follows with the types; a statement without a result set has no columns.
  columns_.clear();
  // Until Fields replaces them, these entries have no type name, and the {} gives Value the first
  // enumerator, Integer, not the member's default Text.
  for (std::string_view label : labels) columns_.push_back({std::string(label), "", {}});
}

void GridRows::Fields(const MYSQL_FIELD* fields, unsigned count) {
  columns_.clear();
  for (unsigned k = 0; k < count; ++k) columns_.push_back(DescribeColumn(fields[k]));
}

bool GridRows::Add(const char* const* values, const unsigned long* lengths) {
  if (full_) return false;
  // Only a row past the limit sets truncated_: with maxRows_ at 100, a result of exactly 100 rows
  // stays untruncated, and a 101st row stops the reading.
  if (rows_ == maxRows_) {
    truncated_ = true;
    return false;
  }
  const std::size_t mark = out_.size();
  // The comma depends on rows_ and not on out_, which is empty again after a piece has been moved
  // off.
  out_ += rows_ == 0 ? "[" : ",[";
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    if (k > 0) out_ += ',';
    if (values[k] == nullptr) {
      out_ += "null";
    } else {
      AppendGridValue(out_, columns_[k].Value, std::string_view(values[k], lengths[k]));
    }
  }
  out_ += ']';
  // The closing "]" of the rows and the caller's few members count too.
  if (written_ + out_.size() + 2 > maxBytes_) {
    out_.resize(mark);
    full_ = true;
    return false;
  }
  ++rows_;
  if (out_.size() >= kPieceBytes) {
    written_ += out_.size();
    pieces_.push_back(std::move(out_));
    out_ = std::string();
    out_.reserve(kPieceBytes + kPieceBytes / 16);
  }
  return true;
}

std::vector<std::string> GridRows::TakePieces() {
  std::string head = "{\"columns\":[";
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    if (k > 0) head += ',';
    head += "{\"name\":";
    utils::json::AppendString(head, columns_[k].Name);
    head += ",\"type\":";
    utils::json::AppendString(head, columns_[k].Type);
    if (columns_[k].Value == GridValue::Binary) head += ",\"binary\":true";
    head += '}';
  }
  head += "],\"rows\":[";
  std::vector<std::string> pieces;
  pieces.reserve(pieces_.size() + 2);
  pieces.push_back(std::move(head));
  for (std::string& p : pieces_) pieces.push_back(std::move(p));
  // Closes the rows array only; the object's brace is left to the caller. truncated_ and full_
  // keep their values, so both can still be asked after this call.
  out_ += ']';
  pieces.push_back(std::move(out_));
  pieces_.clear();
  out_.clear();
  written_ = 0;
  rows_ = 0;
  return pieces;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  // The length macro counts the terminating zero: 3 bytes need 4 characters, so size is 5 and the
  // last resize leaves 4.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + size);
  sodium_bin2base64(out.data() + at, size, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + size - 1);  // the terminating zero
}

void AppendCsvField(std::string& out, std::string_view value) {
  const bool quoted = value.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quoted) out += '"';
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t n = utils::Utf8Len(value, i);
    // A length of 0 marks an invalid byte; only that one byte is skipped, so reading resumes at
    // the next.
    if (n == 0) {
      out += utils::kUtf8Replacement;
      ++i;
      continue;
    }
    // The value a"b becomes "a""b": the quote is written once here and once more by the append.
    if (value[i] == '"') out += '"';
    out.append(value, i, n);
    i += n;
  }
  if (quoted) out += '"';
}

}  // namespace db
