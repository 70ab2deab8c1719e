#include "base/utils/json_bind.h"

#include <boost/beast/core/string.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <new>

namespace utils::json {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Thrown past a parse's bounds; it never leaves Parse.
struct TooLarge {};

// The memory of one parse, counted and refused past a budget fixed by the size of the
// text, so that a small body cannot make a large tree.
class BudgetResource final : public boost::json::memory_resource {
 public:
  explicit BudgetResource(std::size_t budget) : left_(budget) {}

 private:
  // Boost.JSON may free a block with another alignment than it asked for, within the
  // default one; only an over-aligned request takes the aligned forms.
  static constexpr std::size_t kPlain = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (n > left_) throw TooLarge{};
    void* p = align > kPlain ? ::operator new(n, std::align_val_t(align)) : ::operator new(n);
    left_ -= n;
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    if (align > kPlain) {
      ::operator delete(p, std::align_val_t(align));
    } else {
      ::operator delete(p);
    }
    left_ += n;
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  std::size_t left_;
};

// Boost.JSON's own value builder, but with decimals read by std::from_chars: the
// parser's fast conversion is off by one unit in the last place for about one
// 17-digit number in ten, and a client's number must arrive as it was sent.
// Values are counted and refused past kMaxValues.
struct ExactHandler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  explicit ExactHandler(boost::json::storage_ptr sp) : st(sp) { st.reset(std::move(sp)); }

  boost::json::value_stack st;
  std::string number;  // the text of the number being read, when split over calls
  std::size_t values = 0;

  // Every value, container or not, counts once.
  void Count() {
    if (++values > kMaxValues) throw TooLarge{};
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    Count();
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    Count();
    st.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    Count();
    st.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    Count();
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    Count();
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code&) {
    Count();
    number.append(s.data(), s.size());
    double exact = 0;
    const char* end = number.data() + number.size();
    auto [ptr, ec] = std::from_chars(number.data(), end, exact);
    st.push_double(ec == std::errc() && ptr == end ? exact : d);
    number.clear();
    return true;
  }
  bool on_bool(bool b, error_code&) {
    Count();
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    Count();
    st.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error{"json: empty body"};
  }
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  try {
    boost::json::basic_parser<ExactHandler> p(
        opts, boost::json::make_shared_resource<BudgetResource>(ParseBudget(text.size())));
    error_code ec;
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = boost::json::error::extra_data;
    if (ec == boost::json::error::too_deep) return Error{"json: nesting deeper than 64 levels"};
    if (ec) return Error{"json: " + ec.message()};
    return p.handler().st.release();
  } catch (const TooLarge&) {
    return Error{std::string(kTooLarge)};
  }
}

std::size_t ParseBudget(std::size_t textSize) {
  return 3 * textSize + (1 << 20);
}

Error TypeError(const boost::json::value& v, std::string_view path, std::string_view type) {
  std::string what;
  switch (v.kind()) {
    case boost::json::kind::null:
      what = "null";
      break;
    case boost::json::kind::bool_:
      what = "bool";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      what = "number " + ToJson(v);
      break;
    case boost::json::kind::string:
      what = "string";
      break;
    case boost::json::kind::array:
      what = "array";
      break;
    case boost::json::kind::object:
      what = "object";
      break;
  }
  std::string text = "json: cannot unmarshal " + what + " into ";
  if (path.empty()) {
    text += "value";
  } else {
    text += "field ";
    text += path;
  }
  text += " of type ";
  text += type;
  return Error{std::move(text)};
}

}  // namespace utils::json
