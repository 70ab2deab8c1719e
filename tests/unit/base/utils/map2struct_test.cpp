/*
 * Checks Map2Struct, which fills described records from a map of keys and values, along with
 * Case2Camel and ReverStrTemplate, which reads named values out of text by a template. The decode
 * table tries one key and one value at a time on a Probe and compares both the error and the field
 * afterwards. Further tests cover dotted keys, which reach into nested records, and what remains
 * after a failure. The TopHeader tests chain the steps: template and text give a map of strings,
 * which is then decoded into Top or MibMem. Error texts are mostly compared word for word, so
 * rewording one breaks these tests.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/utils/str_utils.h"
#include "base/utils/struct_utils.h"

namespace decodetest {

// Target of the dotted keys: "Sub.x" lands in X of the Inner that Probe::Sub points to.
struct Inner {
  std::int64_t X = 0;
  std::string Label;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (X, Label))

struct Probe {
  // The numeric fields and Text start at 3, so a field left alone (3) can be told from one that
  // was reset or decoded to 0.
  std::int8_t I8 = 3;
  std::int64_t I64 = 3;
  std::uint8_t U8 = 3;
  std::uint64_t U64 = 3;
  float F32 = 3;
  double F64 = 3;
  std::string Text = "3";
  // Starts non-null, so the table can show that a null reference clears it.
  std::shared_ptr<std::int64_t> PI64 = std::make_shared<std::int64_t>(3);
  std::optional<std::string> OText;
  bool Flag = false;
  std::vector<int> List;
  // Held by value, while Sub is held by pointer. Dotted keys may go through Sub but are refused
  // for Plain, so the two are not interchangeable here.
  Inner Plain;
  std::shared_ptr<Inner> Sub;
  float CpuRate = 3;
};
BOOST_DESCRIBE_STRUCT(Probe, (),
                      (I8, I64, U8, U64, F32, F64, Text, PI64, OText, Flag, List, Plain, Sub,
                       CpuRate))

struct Outer {
  // Starts null, so a key such as "Mid.Sub.x" has to create two objects on its way down.
  std::shared_ptr<Probe> Mid;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (Mid))

// The header record of the host status probe, as the probe declares it.
struct Top {
  // Time, Up and the three load averages have no placeholder of their name in kTopTemplate, so
  // decoding leaves them at their defaults.
  std::string Time;
  std::string Up;
  std::int64_t NowUsers = 0;
  float OneMinLoadavg = 0, FiveMinLoadavg = 0, FifteenMinLoadavg = 0;
  std::int64_t TotalTask = 0, RunningTask = 0, SleepingTask = 0, StoppedTask = 0, ZombieTask = 0;
  float CpuUs = 0, CpuSy = 0, CpuNi = 0, CpuId = 0, CpuWa = 0, CpuHi = 0, CpuSi = 0, CpuSt = 0;
  // Integers on purpose of the KiB form: a figure with a fraction such as "24102.2" is refused,
  // not rounded.
  std::int64_t TotalMem = 0, FreeMem = 0, UsedMem = 0, CacheMem = 0;
  std::int64_t TotalSwap = 0, FreeSwap = 0, UsedSwap = 0, AvailMem = 0;
};
BOOST_DESCRIBE_STRUCT(Top, (),
                      (Time, Up, NowUsers, OneMinLoadavg, FiveMinLoadavg, FifteenMinLoadavg,
                       TotalTask, RunningTask, SleepingTask, StoppedTask, ZombieTask, CpuUs, CpuSy,
                       CpuNi, CpuId, CpuWa, CpuHi, CpuSi, CpuSt, TotalMem, FreeMem, UsedMem,
                       CacheMem, TotalSwap, FreeSwap, UsedSwap, AvailMem))

// Memory figures with a fraction and their unit.
struct MibMem {
  std::int64_t TotalTask = 0;
  float CpuUs = 0;
  // Doubles, since the MiB form prints figures such as 24102.2.
  double TotalMem = 0, AvailMem = 0;
  std::string MemUnit;
};
BOOST_DESCRIBE_STRUCT(MibMem, (), (TotalTask, CpuUs, TotalMem, AvailMem, MemUnit))

}  // namespace decodetest

namespace utils {
namespace {

using namespace decodetest;

// Turns a field into text so that one table column can hold the expected value of fields of
// different types.
template <class T>
std::string show(const T& v) {
  if constexpr (detail::kIsRef<T>) {
    // The star keeps a reference to 5 ("*5") apart from a plain 5, and an empty reference reads
    // "null". The recursion formats the target by its own type.
    return detail::isNull(v) ? "null" : "*" + show(*v);
  } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
    // to_string promotes to int, so an I8 holding 44 reads "44" and not as the character with that
    // code.
    return std::to_string(v);
  } else if constexpr (detail::kIsRecord<T> || detail::kIsList<T>) {
    // Records and lists are not spelled out. Rows for List and Plain therefore check the error
    // only, not that the field is unchanged.
    return "?";
  } else {
    return fmt::format("{}", v);
  }
}

// The field's value as text, found by its name.
std::string fieldText(const Probe& p, std::string_view name) {
  // Remains when no field has the name, so a misspelt field in the table fails with a telling
  // text.
  std::string out = "<no field>";
  // visitField hands over the field with its own type, hence the generic lambda that lets show
  // pick the right branch.
  detail::visitField(p, name, [&](const auto& f) { out = show(f); });
  return out;
}

// A reference that points to nothing, which is not the same as the nil of MapValue(): for I64 this
// one resets the field to 0, while nil leaves the 3 in place.
const auto kNullRef = MapValue(MapValue::Ref{});

// One row of the table. An empty error means that decoding must succeed; with an error, want still
// gives what the field must hold after the failure.
struct DecodeCase {
  // Both cpuRate and cpu_rate reach CpuRate, but CPURATE and cpurate do not: matching is not blind
  // to case. A key without a field is passed over with no error.
  std::string key;
  // Text and numbers follow different rules. The text "300" is out of range for I8, but the number
  // 300 keeps its low eight bits: 300 - 256 = 44. In the same way 257 gives 1 in U8 and UINT64_MAX
  // gives -1 in I64. Negative numbers are refused for unsigned fields instead of wrapping.
  MapValue value;
  // Integer text chooses its base by prefix: "010" is octal 8, so "09" is bad syntax, and "1_000"
  // may use single underscores. For floats, the text "1e-400" quietly becomes 0 while "1e400" is
  // an error; the number 1e39 turns into infinity in F32, though the text "1e39" is out of range.
  std::string field, want, error;  // want: the field afterwards
};

// One value under one key, and the probe's field afterwards.
const DecodeCase kDecodeCases[] = {
    // signed integers
    {"i64", "0x1F", "I64", "31", ""},
    {"i64", "0X1f", "I64", "31", ""},
    {"i64", "010", "I64", "8", ""},
    {"i64", "0b101", "I64", "5", ""},
    {"i64", "0o17", "I64", "15", ""},
    {"i64", "-0x10", "I64", "-16", ""},
    {"i64", "+7", "I64", "7", ""},
    {"i64", "0", "I64", "0", ""},
    {"i64", "1_000", "I64", "1000", ""},
    {"i64", "-9223372036854775808", "I64", "-9223372036854775808", ""},
    {"i64", "1e3", "I64", "3",
     R"(cannot parse 'I64' as int: strconv.ParseInt: parsing "1e3": invalid syntax)"},
    {"i64", " 5", "I64", "3",
     R"(cannot parse 'I64' as int: strconv.ParseInt: parsing " 5": invalid syntax)"},
    {"i64", "", "I64", "3",
     R"(cannot parse 'I64' as int: strconv.ParseInt: parsing "": invalid syntax)"},
    {"i64", "09", "I64", "3",
     R"(cannot parse 'I64' as int: strconv.ParseInt: parsing "09": invalid syntax)"},
    {"i64", "1__0", "I64", "3",
     R"(cannot parse 'I64' as int: strconv.ParseInt: parsing "1__0": invalid syntax)"},
    {"i64", "9223372036854775808", "I64", "3",
     R"(cannot parse 'I64' as int: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
    {"i8", "300", "I8", "3",
     R"(cannot parse 'I8' as int: strconv.ParseInt: parsing "300": value out of range)"},
    {"i8", "-128", "I8", "-128", ""},
    {"i8", "128", "I8", "3",
     R"(cannot parse 'I8' as int: strconv.ParseInt: parsing "128": value out of range)"},
    {"i64", true, "I64", "1", ""},
    {"i64", -5, "I64", "-5", ""},
    {"i64", UINT64_MAX, "I64", "-1", ""},
    {"i64", -2.7, "I64", "-2", ""},
    {"i8", 300, "I8", "44", ""},  // non-text values keep their low bits
    {"i64", Bytes{'1'}, "I64", "3",
     "'I64' expected type 'int64', got unconvertible type '[]uint8'"},
    {"i64", ValueList{}, "I64", "3",
     "'I64' expected type 'int64', got unconvertible type '[]interface {}'"},
    {"i64", std::make_shared<ValueMap>(), "I64", "3",
     "'I64' expected type 'int64', got unconvertible type 'map[string]interface {}'"},
    // unsigned integers
    {"u64", "0xff", "U64", "255", ""},
    {"u64", "18446744073709551615", "U64", "18446744073709551615", ""},
    {"u64", "-1", "U64", "3",
     R"(cannot parse 'U64' as uint: strconv.ParseUint: parsing "-1": invalid syntax)"},
    {"u64", "+1", "U64", "3",
     R"(cannot parse 'U64' as uint: strconv.ParseUint: parsing "+1": invalid syntax)"},
    {"u8", "256", "U8", "3",
     R"(cannot parse 'U8' as uint: strconv.ParseUint: parsing "256": value out of range)"},
    {"u64", -1, "U64", "3", "cannot parse 'U64', -1 overflows uint"},
    {"u64", -1.5, "U64", "3", "cannot parse 'U64', -1.500000 overflows uint"},
    {"u64", 2.9, "U64", "2", ""},
    {"u8", 257, "U8", "1", ""},
    {"u64", false, "U64", "0", ""},
    {"u64", "x", "U64", "3",
     R"(cannot parse 'U64' as uint: strconv.ParseUint: parsing "x": invalid syntax)"},
    // floating
    {"f32", "12.5", "F32", "12.5", ""},
    {"f32", "0.1", "F32", "0.1", ""},  // rounded to float precision
    {"f32", 16777217, "F32", "16777216", ""},
    {"f64", "0x1p-2", "F64", "0.25", ""},
    {"f64", "1_000.5", "F64", "1000.5", ""},
    {"f64", ".5", "F64", "0.5", ""},
    {"f64", "1e-400", "F64", "0", ""},  // underflow is no error
    {"f64", "Inf", "F64", "inf", ""},
    {"f64", "-infinity", "F64", "-inf", ""},
    {"f64", "nAn", "F64", "nan", ""},
    {"f64", true, "F64", "1", ""},
    {"f32", 1e39, "F32", "inf", ""},
    {"f32", -1e39, "F32", "-inf", ""},
    {"f32", "abc", "F32", "3",
     R"(cannot parse 'F32' as float: strconv.ParseFloat: parsing "abc": invalid syntax)"},
    {"f64", "+nan", "F64", "3",
     R"(cannot parse 'F64' as float: strconv.ParseFloat: parsing "+nan": invalid syntax)"},
    {"f64", "1e", "F64", "3",
     R"(cannot parse 'F64' as float: strconv.ParseFloat: parsing "1e": invalid syntax)"},
    {"f64", "0x1", "F64", "3",
     R"(cannot parse 'F64' as float: strconv.ParseFloat: parsing "0x1": invalid syntax)"},
    {"f64", " 1", "F64", "3",
     R"(cannot parse 'F64' as float: strconv.ParseFloat: parsing " 1": invalid syntax)"},
    {"f64", "1e400", "F64", "3",
     R"(cannot parse 'F64' as float: strconv.ParseFloat: parsing "1e400": value out of range)"},
    {"f32", "1e39", "F32", "3",
     R"(cannot parse 'F32' as float: strconv.ParseFloat: parsing "1e39": value out of range)"},
    {"f32", ValueList{}, "F32", "3",
     "'F32' expected type 'float32', got unconvertible type '[]interface {}'"},
    // text
    {"text", true, "Text", "1", ""},
    {"text", false, "Text", "0", ""},
    {"text", -42, "Text", "-42", ""},
    {"text", UINT64_MAX, "Text", "18446744073709551615", ""},
    {"text", 0.5, "Text", "0.5", ""},
    {"text", 1e21, "Text", "1000000000000000000000", ""},
    {"text", Bytes{'h', 'i'}, "Text", "hi", ""},
    {"text", "as is", "Text", "as is", ""},
    {"text", ValueList{}, "Text", "3",
     "'Text' expected type 'string', got unconvertible type '[]interface {}'"},
    // references, and values read through references
    {"pI64", "5", "PI64", "*5", ""},
    {"pI64", kNullRef, "PI64", "null", ""},
    {"pI64", MapValue(std::make_shared<const MapValue>("7")), "PI64", "*7", ""},
    {"oText", "a", "OText", "*a", ""},
    {"i64", kNullRef, "I64", "0", ""},    // a null reference resets the field
    {"i64", MapValue(), "I64", "3", ""},  // nil leaves it
    // unsupported kinds
    {"flag", "true", "Flag", "false", "Flag: unsupported type: bool"},
    {"list", "1", "List", "?", "List: unsupported type: slice"},
    {"plain", "1", "Plain", "?", "Plain: unsupported type: struct"},
    {"flag", kNullRef, "Flag", "false", ""},
    // names
    {"cpuRate", "1.5", "CpuRate", "1.5", ""},
    {"cpu_rate", "1.5", "CpuRate", "1.5", ""},
    {"CPURATE", "1.5", "CpuRate", "3", ""},
    {"cpurate", "1.5", "CpuRate", "3", ""},
    {"loadavg", "x", "CpuRate", "3", ""},
};

TEST(Map2Struct, DecodesEachKind) {
  for (const auto& c : kDecodeCases) {
    // A fresh Probe for each row, so the starting values hold and no row depends on the one
    // before.
    Probe p;
    ValueMap m{{c.key, c.value}};
    auto err = Map2Struct(m, p);
    // Both checks run for each row: an error with a changed field is as wrong as a missing error.
    EXPECT_EQ(err ? err->Text : "", c.error) << c.key << " " << c.want;
    EXPECT_EQ(fieldText(p, c.field), c.want) << c.key << " " << c.error;
  }
}

TEST(Map2Struct, ParseFailureOfAReferenceLeavesItNull) {
  Probe p;
  // Probe makes this pointer non-null. Clearing it lets the last check show that no new integer is
  // left behind when its text cannot be parsed.
  p.PI64 = nullptr;
  ValueMap m{{"pI64", "x"}};
  auto err = Map2Struct(m, p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text,
            R"(cannot parse 'PI64' as int: strconv.ParseInt: parsing "x": invalid syntax)");
  EXPECT_EQ(p.PI64, nullptr);
}

TEST(Map2Struct, DottedKeysFillNestedRecords) {
  Probe p;
  // Both Sub keys must end up in one Inner: creating a new object for the second would lose the
  // first one's value. Nope.x matches no field and raises no error.
  ValueMap m{{"Sub.x", "5"}, {"Sub.label", "a"}, {"Nope.x", "1"}, {"text", "t"}};
  ASSERT_EQ(Map2Struct(m, p), std::nullopt);
  ASSERT_NE(p.Sub, nullptr);
  EXPECT_EQ(p.Sub->X, 5);
  EXPECT_EQ(p.Sub->Label, "a");
  EXPECT_EQ(p.Text, "t");
  // Four keys went in and three had dots. Nope.x is taken out as well, although it filled nothing,
  // so a caller must not expect its map to stay whole.
  EXPECT_EQ(m.size(), 1u);  // the dotted keys were taken out
  EXPECT_TRUE(m.count("text"));

  Outer o;
  // Mid and Sub are both null here; each is created when the path passes through it.
  ValueMap deep{{"Mid.Sub.x", "9"}};
  ASSERT_EQ(Map2Struct(deep, o), std::nullopt);
  ASSERT_NE(o.Mid, nullptr);
  ASSERT_NE(o.Mid->Sub, nullptr);
  EXPECT_EQ(o.Mid->Sub->X, 9);
}

TEST(Map2Struct, DottedKeyFailures) {
  // What stands before the last dot decides. Mid.Plain and Mid.I64 are not references to records,
  // so setting x in them fails, with a Chinese text saying that the path is not a struct. One step
  // deeper, Mid.I64.y.x is skipped without error. A parse failure names the field alone, 'X',
  // without its path.
  struct Case {
    std::string key, error;
  } cases[] = {
      {"Mid.Plain.x", "Mid.Plain不是结构体"},
      {"Mid.I64.x", "Mid.I64不是结构体"},
      {"Mid.I64.y.x", ""},  // no record to walk through: skipped
      {"Mid.Sub.x", R"(cannot parse 'X' as int: strconv.ParseInt: parsing "bad": invalid syntax)"},
  };
  for (const auto& c : cases) {
    Outer o;
    ValueMap m{{c.key, "bad"}};
    auto err = Map2Struct(m, o);
    EXPECT_EQ(err ? err->Text : "", c.error) << c.key;
  }
}

TEST(Map2Struct, StopsAtFirstFailureKeepingWhatWasFilled) {
  Probe p;
  // The test counts on i64 being decoded before u64, as sorted key order gives. There is no
  // rollback: I64 keeps its new value after U64 fails.
  ValueMap m{{"i64", "1"}, {"u64", "-1"}};
  ASSERT_TRUE(Map2Struct(m, p));
  EXPECT_EQ(p.I64, 1);
  EXPECT_EQ(p.U64, 3u);
}

TEST(Case2Camel, UnderscoreNames) {
  // The parts between underscores get a capital and are joined. Empty parts vanish, so "x__y"
  // gives XY and "_lead" gives Lead.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"cpu_rate", "CpuRate"}, {"Cpu_rate", "CpuRate"}, {"a_b_c", "ABC"},
      {"already", "Already"},  {"x__y", "XY"},          {"_lead", "Lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(Case2Camel(c.in), c.out) << c.in;
}

// Names in braces capture text; what lies between them must match the header exactly, down to the
// space before the last newline. Apart from upAndUsers and loadavg, the names are fields of Top
// with a small first letter, which is how the captured map decodes straight into it.
const std::string kTopTemplate =
    "top - {upAndUsers},  load average: {loadavg}\n"
    "Tasks:{totalTask} total,{runningTask} running,{sleepingTask} sleeping,{stoppedTask} "
    "stopped,{zombieTask} zombie\n"
    "%Cpu(s):{cpuUs} us,{cpuSy} sy,{cpuNi} ni,{cpuId} id,{cpuWa} wa,{cpuHi} hi,{cpuSi} "
    "si,{cpuSt} st\n"
    "KiB Mem :{totalMem} total,{freeMem} free,{usedMem} used,{cacheMem} buff/cache\n"
    "KiB Swap:{totalSwap} total,{freeSwap} free,{usedSwap} used. {availMem} avail Mem \n";

// Whole KiB figures padded to columns. The captured values must come without that padding, since
// the integer parser refuses text such as " 5".
const std::string kKibHeader =
    "top - 10:38:52 up 12 days, 19:10,  1 user,  load average: 0.00, 0.01, 0.05\n"
    "Tasks:  95 total,   1 running,  94 sleeping,   0 stopped,   0 zombie\n"
    "%Cpu(s):  0.3 us,  0.2 sy,  0.0 ni, 99.5 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
    "KiB Mem :  1882012 total,   149772 free,   818008 used,   914232 buff/cache\n"
    "KiB Swap:  2097148 total,  2097148 free,        0 used.   847072 avail Mem \n";

// Debian 12's procps: memory in MiB with a fraction, and lines padded with spaces.
const std::string kMibHeader =
    "top - 05:24:17 up 13 min,  0 user,  load average: 0.96, 0.42, 0.18\n"
    "Tasks: 209 total,   5 running, 204 sleeping,   0 stopped,   0 zombie\n"
    "%Cpu(s): 26.3 us, 10.5 sy,  0.0 ni, 63.2 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st \n"
    "MiB Mem :  24102.2 total,  21978.3 free,   1736.4 used,    659.6 buff/cache     \n"
    "MiB Swap:      0.0 total,      0.0 free,      0.0 used.  22365.8 avail Mem \n";

TEST(TopHeader, KibFormDecodes) {
  // Pins the template's length, so a lost or added space shows here before it shows as a failed
  // match.
  EXPECT_EQ(StrLen(kTopTemplate), 413);
  std::map<std::string, std::string> m;
  ASSERT_EQ(ReverStrTemplate(kTopTemplate, kKibHeader, m), std::nullopt);
  // The commas inside the value do not end it: the capture runs up to the full literal ",  load
  // average: " with its two spaces.
  EXPECT_EQ(m["upAndUsers"], "10:38:52 up 12 days, 19:10,  1 user");
  EXPECT_EQ(m["loadavg"], "0.00, 0.01, 0.05");
  Top top;
  // The map also holds upAndUsers and loadavg, which have no field in Top and are ignored.
  ASSERT_EQ(Map2Struct(m, top), std::nullopt);
  EXPECT_EQ(top.TotalTask, 95);
  EXPECT_EQ(top.RunningTask, 1);
  EXPECT_EQ(top.SleepingTask, 94);
  EXPECT_EQ(top.ZombieTask, 0);
  // Exact comparison works because the text is rounded to float precision, as the literal is.
  EXPECT_EQ(top.CpuUs, 0.3f);
  EXPECT_EQ(top.CpuId, 99.5f);
  EXPECT_EQ(top.CpuSt, 0.0f);
  EXPECT_EQ(top.TotalMem, 1882012);
  EXPECT_EQ(top.CacheMem, 914232);
  EXPECT_EQ(top.UsedSwap, 0);
  EXPECT_EQ(top.AvailMem, 847072);
  EXPECT_EQ(top.Time, "");  // the probe fills these itself
  EXPECT_EQ(top.OneMinLoadavg, 0.0f);
}

TEST(TopHeader, WholeNumbersOnlyForCounts) {
  std::string header = kKibHeader;
  // Both texts are ten characters long, so the rest of the line stays in its columns.
  header.replace(header.find("  95 total"), 10, "95.5 total");
  std::map<std::string, std::string> m;
  // Reading by template does not look at types: "95.5" is captured without complaint and is
  // refused later, when it meets an integer field.
  ASSERT_EQ(ReverStrTemplate(kTopTemplate, header, m), std::nullopt);
  Top top;
  auto err = Map2Struct(m, top);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text,
            R"(cannot parse 'TotalTask' as int: strconv.ParseInt: parsing "95.5": invalid syntax)");
}

TEST(TopHeader, MibFormNeedsItsOwnTemplate) {
  std::map<std::string, std::string> m;
  // The literal "KiB Mem :" does not occur in this header, so the whole read fails.
  EXPECT_TRUE(ReverStrTemplate(kTopTemplate, kMibHeader, m).has_value());

  // Trailing spaces of each line removed, and the unit read as a value of its own.
  std::string trimmed;
  // Relies on kMibHeader ending in a newline: without one, nl would be npos and nl + 1 would wrap
  // to 0.
  for (std::size_t at = 0; at < kMibHeader.size();) {
    const auto nl = kMibHeader.find('\n', at);
    std::string line = kMibHeader.substr(at, nl - at);
    // For a line of spaces alone, find_last_not_of gives npos, and npos + 1 is 0, so the line is
    // emptied.
    line.erase(line.find_last_not_of(' ') + 1);
    trimmed += line + "\n";
    at = nl + 1;
  }
  std::string tmpl = kTopTemplate;
  // Replaces just the three letters of the unit; " Mem :" stays as literal text after the
  // placeholder.
  tmpl.replace(tmpl.find("KiB Mem :"), 3, "{memUnit}");
  tmpl.replace(tmpl.find("KiB Swap:"), 3, "{swapUnit}");
  // The trimmed text has lost the space before this newline, so the template must lose it too.
  tmpl.replace(tmpl.find("avail Mem \n"), 11, "avail Mem\n");
  // Drops whatever the failed read above may have put into the map.
  m.clear();
  ASSERT_EQ(ReverStrTemplate(tmpl, trimmed, m), std::nullopt);
  EXPECT_EQ(m["memUnit"], "MiB");
  EXPECT_EQ(m["swapUnit"], "MiB");
  EXPECT_EQ(m["totalMem"], "24102.2");
  EXPECT_EQ(m["availMem"], "22365.8");

  MibMem mem;
  // MibMem takes just the keys it has fields for; swapUnit and the rest are passed over.
  ASSERT_EQ(Map2Struct(m, mem), std::nullopt);
  EXPECT_EQ(mem.TotalTask, 209);
  EXPECT_EQ(mem.CpuUs, 26.3f);
  EXPECT_EQ(mem.TotalMem, 24102.2);
  EXPECT_EQ(mem.AvailMem, 22365.8);
  EXPECT_EQ(mem.MemUnit, "MiB");

  // The integer fields of the KiB record refuse the fractional figures.
  Top top;
  auto err = Map2Struct(m, top);
  ASSERT_TRUE(err);
  // Several memory figures have a fraction and the first one met is named in the error, so only
  // the part common to them is compared.
  EXPECT_NE(err->Text.find("as int: strconv.ParseInt: parsing \""), std::string::npos);
}

}  // namespace
}  // namespace utils
