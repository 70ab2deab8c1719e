/*
 * Renders templates through TemplateParse and checks both outcomes: the filled text, or the exact
 * error message with its line number. Parameters are plain strings looked up by name, and
 * conditions test whether they are non-empty. The last test goes further than comparing text: it
 * runs rendered commands in a real shell to prove that sh quoting survives being read back. A
 * result is dereferenced only after Ok has been checked.
 */
#include "base/utils/template.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace utils {
namespace {

using Params = std::map<std::string, std::string>;

TEST(TemplateParse, Fills) {
  struct Case {
    std::string tmpl;
    // A name absent from the map prints as "<no value>", counts as false in a condition, and
    // becomes '' through sh. An empty value is false too.
    Params params;
    // For sh, a single quote inside the value closes the quoted word, adds an escaped quote and
    // opens the word again: a'b becomes 'a'\''b'. Applying sh twice quotes that result once more,
    // quotes included.
    std::string want;
  } cases[] = {
      {"echo {{.name}}", {{"name", "a b"}}, "echo a b"},
      {"echo {{.name}}", {}, "echo <no value>"},
      {"df -h", {{"unused", "x"}}, "df -h"},
      {"", {}, ""},
      // Values go in exactly as given: nothing is quoted or escaped.
      {"rm {{.f}}", {{"f", "'a'; $(id) \"<&>\""}}, "rm 'a'; $(id) \"<&>\""},
      {"{{ .a }}-{{\t.b\n}}", {{"a", "1"}, {"b", "2"}}, "1-2"},
      {"{{.a}}{{.a}}", {{"a", "x"}}, "xx"},
      {"line1\n  {{.x}}  \nline3\n", {{"x", "v"}}, "line1\n  v  \nline3\n"},
      {"{ .a } }} {", {}, "{ .a } }} {"},
      // comments
      {"a{{/* note */}}b", {}, "ab"},
      {"a{{/* multi\nline */}}b", {}, "ab"},
      {"a \n {{- /* c */ -}} \n b", {}, "ab"},
      // trim markers take all adjacent white space
      {"x  \n\t{{- .v -}}\n  y", {{"v", "V"}}, "xVy"},
      {"x {{- .v}} y", {{"v", "V"}}, "xV y"},
      {"x {{.v -}} y", {{"v", "V"}}, "x Vy"},
      {"{{- .v -}}", {{"v", "V"}}, "V"},
      // conditions
      {"{{if .a}}yes{{end}}", {{"a", "1"}}, "yes"},
      {"{{if .a}}yes{{end}}", {{"a", ""}}, ""},
      {"{{if .a}}yes{{else}}no{{end}}", {}, "no"},
      {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}", {{"b", "1"}}, "B"},
      {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}", {}, "C"},
      {"{{if .a}}[{{if .b}}ab{{else}}a{{end}}]{{end}}", {{"a", "1"}}, "[a]"},
      {"{{if .a}}[{{if .b}}ab{{else}}a{{end}}]{{end}}", {{"a", "1"}, {"b", "1"}}, "[ab]"},
      {"cd {{if .dir}}{{.dir}}{{else}}/tmp{{end}} && ls", {{"dir", "/var"}}, "cd /var && ls"},
      // sh: the value as one single-quoted shell word
      {"ls {{sh .dir}}", {{"dir", "/var/log"}}, "ls '/var/log'"},
      {"ls {{.dir | sh}}", {{"dir", "a b"}}, "ls 'a b'"},
      {"ls {{.dir|sh}}", {{"dir", "a b"}}, "ls 'a b'"},
      {"ls {{ sh .dir -}} /", {{"dir", "x"}}, "ls 'x'/"},
      {"ls {{sh .dir}}", {{"dir", "x'; id; echo 'y"}}, R"(ls 'x'\''; id; echo '\''y')"},
      {"echo {{sh .v}}",
       {{"v", "$(id) `id` \"q\" \\ *\n;&|<>"}},
       "echo '$(id) `id` \"q\" \\ *\n;&|<>'"},
      {"echo {{sh .v}}", {{"v", ""}}, "echo ''"},
      {"echo {{sh .v}}", {}, "echo ''"},
      {"echo {{sh .v}}", {{"v", "'"}}, R"(echo ''\''')"},
      {"echo {{sh .v | sh}}", {{"v", "a'b"}}, R"(echo ''\''a'\''\'\'''\''b'\''')"},
      {"{{if .v}}rm {{sh .v}}{{end}}", {{"v", "f"}}, "rm 'f'"},
  };
  for (const auto& c : cases) {
    auto r = TemplateParse(c.tmpl, c.params);
    // ASSERT leaves the test here, so a failed parse never reaches the dereference below; the rows
    // after it are then not run.
    ASSERT_TRUE(r.Ok()) << c.tmpl << ": " << r.Failure().Text;
    EXPECT_EQ(*r, c.want) << c.tmpl;
  }
}

TEST(TemplateParse, ParseErrors) {
  struct Case {
    std::string tmpl, error;
  } cases[] = {
      {"echo {{.name", "template: tmpl:1: unclosed action"},
      {"echo {{.name }", "template: tmpl:1: unclosed action"},
      {"a\nb\n{{.x\n", "template: tmpl:4: unclosed action"},
      {"x\n{{end}}", "template: tmpl:2: unexpected {{end}}"},
      {"{{else}}", "template: tmpl:1: unexpected {{else}}"},
      {"{{if .a}}\nx\n", "template: tmpl:3: unexpected EOF"},
      {"{{if .a}}{{if .b}}{{end}}", "template: tmpl:1: unexpected EOF"},
      {"{{if .a}}{{else if .b}}{{end}}{{end}}", "template: tmpl:1: unexpected {{end}}"},
      {"{{if .a}}1{{else}}2{{else}}3{{end}}", "template: tmpl:1: expected end; found {{else}}"},
      {"{{foo}}", "template: tmpl:1: function \"foo\" not defined"},
      {"{{if foo}}{{end}}", "template: tmpl:1: function \"foo\" not defined"},
      {"{{}}", "template: tmpl:1: missing value for command"},
      {"{{  }}", "template: tmpl:1: missing value for command"},
      {"{{if}}{{end}}", "template: tmpl:1: missing value for if"},
      {"{{.a .b}}", "template: tmpl:1: unexpected \".b\" in operand"},
      {"{{.a.b}}", "template: tmpl:1: unexpected \".b\" in operand"},
      {"{{.}}", "template: tmpl:1: unexpected \".\" in operand"},
      {"{{\"x\"}}", "template: tmpl:1: unexpected \"\\\"x\\\"\" in operand"},
      {"{{.a | printf}}", "template: tmpl:1: unexpected \"|\" in operand"},
      {"{{$x}}", "template: tmpl:1: unexpected \"$x\" in operand"},
      {"{{12345678901234}}", "template: tmpl:1: unexpected \"1234567890\"... in operand"},
      {"{{range .a}}{{end}}", "template: tmpl:1: unsupported keyword \"range\""},
      {"{{end .a}}", "template: tmpl:1: unexpected \".a\" in end"},
      {"{{if .a}}{{else .b}}{{end}}", "template: tmpl:1: unexpected \".b\" in else"},
      {"{{ /* c */ }}", "template: tmpl:1: unexpected \"/*\" in operand"},
      {"{{/* c */ }}", "template: tmpl:1: comment ends before closing delimiter"},
      {"\n{{/* c", "template: tmpl:2: unclosed comment"},
      {"{{\x01}}", "template: tmpl:1: unrecognized character in action: U+0001"},
      {"{{sh}}", "template: tmpl:1: wrong number of args for sh: want 1 got 0"},
      {"{{sh .a .b}}", "template: tmpl:1: wrong number of args for sh: want 1 got 2"},
      {R"({{sh "x"}})", R"(template: tmpl:1: unexpected "\"x\"" in operand)"},
      {"{{.a | sh .b}}", "template: tmpl:1: unexpected \"|\" in operand"},
      {"{{.a |}}", "template: tmpl:1: unexpected \"|\" in operand"},
      {"{{if sh .a}}{{end}}", "template: tmpl:1: unexpected \"sh\" in operand"},
      {"{{if .a | sh}}{{end}}", "template: tmpl:1: unexpected \"|\" in operand"},
      {"{{shell .a}}", "template: tmpl:1: function \"shell\" not defined"},
  };
  for (const auto& c : cases) {
    // All rows share one parameter map, since the failures come from the template's syntax and not
    // from the values.
    auto r = TemplateParse(c.tmpl, {{"a", "1"}});
    // The streamed *r is evaluated only when the assertion fails, which is when a value exists.
    ASSERT_FALSE(r.Ok()) << c.tmpl << " gave " << *r;
    EXPECT_EQ(r.Failure().Text, c.error) << c.tmpl;
  }
}

// What the shell makes of a quoted value: one argument, byte for byte the value.
TEST(TemplateParse, ShellReadsQuotedValuesBack) {
  // Quotes, blanks, line breaks, substitutions and wildcards: characters a shell would act on if
  // they stood unquoted.
  const std::string values[] = {"x'; id; echo 'y", "a b\tc\nd", "$(id)`id`${HOME}", "'''", "",
                                "\\\"*?[]~#!",     "中文 'q'"};
  for (const auto& v : values) {
    // The "|" after %s exposes a split value: printf repeats its format for each argument, so "a
    // b" prints "a b|" as one argument but "a|b|" as two.
    auto shell = TemplateParse("printf '%s|' {{sh .v}}", {{"v", v}});
    ASSERT_TRUE(shell.Ok()) << shell.Failure().Text;
    // The whole printf command is quoted again as the argument of sh -c. The shell started by
    // popen removes this outer layer and the inner sh removes the first one, so nested quoting is
    // tested as well.
    auto cmd = TemplateParse("sh -c {{sh .c}}", {{"c", *shell}});
    ASSERT_TRUE(cmd.Ok()) << cmd.Failure().Text;
    std::FILE* p = ::popen(cmd->c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    // Reads until fread returns 0, appending exactly n bytes because buf is not NUL-terminated.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) got.append(buf, n);
    // pclose waits for the shell and returns its exit status, so output that looks right from a
    // failing command still fails the test.
    EXPECT_EQ(::pclose(p), 0) << v;
    EXPECT_EQ(got, v + "|") << v;
  }
}

}  // namespace
}  // namespace utils
