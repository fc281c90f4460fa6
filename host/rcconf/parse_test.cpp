/*
 * Tests the rc.conf model in memory, apart from the last test, which has /bin/sh read the same
 * file and compares the values. The tables feed short texts through Parse and then check the bytes
 * given back, the text and literal mark of a value, or the outcome of a Set. Together they pin
 * down two promises: what is not edited comes back byte for byte, and a value called literal is
 * what the shell would see. A new form of value belongs in the table of values and, if it is
 * literal, in the shell test too.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "host/rcconf/rcconf.h"
#include "internal/proc/run.h"
#include "testsupport/tempdir.h"

namespace rcconf {
namespace {

// A failed parse is recorded and an empty File handed back, so the calling test goes on instead of
// reading a missing result.
File mustParse(std::string_view text) {
  auto f = Parse(text);
  EXPECT_TRUE(f.ok()) << f.error().Text();
  return f.ok() ? std::move(*f) : File{};
}

TEST(Parse, GivesBackEveryAcceptedInputUnchanged) {
  // Includes text the model does not understand, such as an if block and quotes left open: those
  // have to survive unchanged as well.
  const std::string inputs[] = {
      "",
      "\n",
      "\n\n\n",
      "a=1",
      "a=1\n",
      "a=1\r\nb=\"x y\"\r\n# comment\r\n",
      "a=1\n\n\n",
      "  # indented comment\n\tfoo_enable=\"YES\"   # why\n",
      "x=\"never closed\nmore\n",
      "x='never closed",
      "if [ -n \"$x\" ]; then\n  y=1\nfi",
      "m=\"one\ntwo\nthree\"\nn=1\n",
      "\r",
  };
  for (const auto& in : inputs) EXPECT_EQ(mustParse(in).Bytes(), in) << testing::PrintToString(in);
}

TEST(Parse, Limits) {
  // Hash signs make this one long comment, so size is the only thing that can be refused. Exactly
  // kMaxBytes passes and one byte more fails.
  std::string big(kMaxBytes, '#');
  EXPECT_TRUE(Parse(big).ok());
  big += '#';
  EXPECT_EQ(Parse(big).error().Text(), "rc.conf: 1048577 bytes is more than the 1048576 this reads");
  // The length of 10 is given because the literal holds a NUL at index 7, where a view made from
  // the bare literal would end.
  EXPECT_EQ(Parse(std::string_view("a=1\n# x\0y\n", 10)).error().Text(),
            "rc.conf: the file contains a NUL byte; it is not text");
  EXPECT_FALSE(mustParse("").HasLogic());
}

struct ValueCase {
  std::string name;
  std::string line;
  std::string wantText;
  bool wantLiteral;
};

class Values : public testing::TestWithParam<ValueCase> {};

TEST_P(Values, LiteralOnlyWhenRcReadsItAsWritten) {
  const auto& c = GetParam();
  File f = mustParse(c.line + "\n");
  auto v = f.Lookup("FOO");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Text, c.wantText);
  EXPECT_EQ(v->Literal, c.wantLiteral);
  EXPECT_EQ(v->Line, 1);
  EXPECT_FALSE(f.HasLogic());
}

// Several cases differ in a single detail: a hash starts a comment only after a blank, and a
// dollar is literal in single quotes but not in double ones. A value that is not literal keeps its
// source text, so the escaped quote still has its backslash.
INSTANTIATE_TEST_SUITE_P(Assignments, Values,
                         testing::Values(ValueCase{"double_with_comment", "FOO=\"a b\" # why", "a b", true},
                                         ValueCase{"double_dollar", "FOO=\"$x\"", "$x", false},
                                         ValueCase{"double_escaped_quote", "FOO=\"a\\\"b\"", "a\\\"b", false},
                                         ValueCase{"backquote", "FOO=`hostname`", "`hostname`", false},
                                         ValueCase{"single_dollar", "FOO='$x'", "$x", true},
                                         ValueCase{"bare_words", "FOO=a b", "a b", false},
                                         ValueCase{"hash_in_word", "FOO=a#b", "a#b", false},
                                         ValueCase{"bare_comment", "FOO=a  #b", "a", true},
                                         ValueCase{"empty", "FOO=", "", true},
                                         ValueCase{"empty_comment", "FOO= # nothing", "", true},
                                         ValueCase{"two_commands", "FOO=1; bar=2", "1; bar=2", false},
                                         ValueCase{"quote_then_word", "FOO=\"a\"b", "a", false},
                                         ValueCase{"crlf", "FOO=\"YES\"\r", "YES", true},
                                         ValueCase{"plain_chars", "FOO=_./:@%+,-aZ9", "_./:@%+,-aZ9", true}),
                         [](const testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

TEST(Parse, ShellLogicAndAssignmentsInsideIt) {
  struct Case {
    std::string text;
    bool logic;
  };
  // A blank before the equals sign, an appending += and a quote left open all count as logic;
  // comments and blank lines do not.
  const Case cases[] = {
      {"export FOO\n", true}, {". /etc/x\n", true}, {"FOO =bar\n", true},       {"FOO+=x\n", true},
      {"FOO\n", true},        {"x='open\n", true},  {"# FOO=1\n\n  \n", false}, {"A=1\nB=2\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mustParse(c.text).HasLogic(), c.logic) << c.text;

  // The condition is not evaluated: an assignment inside the block is found and can be edited like
  // any other, with its indent kept.
  File f = mustParse("if [ -x /x ]; then\n  FOO=YES\nfi\n");
  EXPECT_TRUE(f.HasLogic());
  ASSERT_TRUE(f.Lookup("FOO"));
  EXPECT_EQ(f.Lookup("FOO")->Line, 2);
  ASSERT_TRUE(f.Set("FOO", "NO").ok());
  EXPECT_EQ(f.Bytes(), "if [ -x /x ]; then\n  FOO=\"NO\"\nfi\n");
}

TEST(Parse, AValueOverLinesHidesTheLinesInside) {
  File f = mustParse("A=\"one\nBAR=1\nthree\" # x\nB=1\nA=2\n");
  auto all = f.All("A");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Text, "one\nBAR=1\nthree");
  EXPECT_FALSE(all[0].Literal);
  EXPECT_EQ(all[1].Text, "2");
  EXPECT_EQ(all[1].Line, 5);
  EXPECT_EQ(f.Lookup("A")->Text, "2");
  EXPECT_FALSE(f.Lookup("BAR"));
  EXPECT_TRUE(f.All("BAR").empty());
  EXPECT_EQ(f.Lookup("B")->Line, 4);
  EXPECT_FALSE(f.HasLogic());

  // The quote after X stays open to the end of the file, so B=2 becomes part of X and is no
  // assignment.
  File open = mustParse("A=1\nX='abc\nB=2");
  EXPECT_TRUE(open.HasLogic());
  EXPECT_EQ(open.Lookup("X")->Text, "abc\nB=2");
  EXPECT_FALSE(open.Lookup("B"));
}

struct SetCase {
  std::string name;
  std::string in;
  std::string var, value;
  std::string want;  // the bytes after, or the error
  bool fails = false;
};

class Sets : public testing::TestWithParam<SetCase> {};

TEST_P(Sets, RewritesOneLineOrAppends) {
  const auto& c = GetParam();
  File f = mustParse(c.in);
  base::Error err = f.Set(c.var, c.value);
  if (c.fails) {
    EXPECT_EQ(err.Text(), c.want);
    // Bytes that still equal the input show that nothing was altered before the refusal.
    EXPECT_EQ(f.Bytes(), c.in) << "a refused Set changed the model";
    return;
  }
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.Bytes(), c.want);
  // Set keeps the lines and the index of assignments separately; this checks the index, the line
  // above it the bytes.
  EXPECT_EQ(f.Lookup(c.var)->Text, c.value);
}

// For several assignments of one name only the last is rewritten, and a computed last one is
// refused even though an earlier one is literal. In the high byte case the value is examined byte
// by byte: the first byte of the accented letter, 0xC3, is reported as the character U+00C3, whose
// UTF-8 form is the C3 83 in the message.
INSTANTIATE_TEST_SUITE_P(
    Set, Sets,
    testing::Values(SetCase{"keeps_indent_and_comment", "a=1\n  foo_enable=NO   # off for now\nb=2\n",
                            "foo_enable", "YES", "a=1\n  foo_enable=\"YES\"   # off for now\nb=2\n"},
                    SetCase{"last_of_several", "x=1\nx='2'\n", "x", "3", "x=1\nx=\"3\"\n"},
                    SetCase{"keeps_crlf", "x=\"1\"\r\ny=2\r\n", "x", "a b", "x=\"a b\"\r\ny=2\r\n"},
                    SetCase{"appends_without_final_newline", "a=1", "b", "", "a=1\nb=\"\"\n"},
                    SetCase{"appends_to_empty", "", "sshd_enable", "YES", "sshd_enable=\"YES\"\n"},
                    SetCase{"last_is_computed", "x=1\nx=\"$y\"\n", "x", "2",
                            "rc.conf: x on line 2: the value is computed by the shell; edit it by hand",
                            true},
                    SetCase{"append_after_open_quote", "a='x\n", "b", "1",
                            "rc.conf: the file ends inside a quoted value that is never closed, so a line "
                            "added for b would be part of that value; close the quote by hand",
                            true},
                    SetCase{"bad_name", "", "1x", "1", "rc.conf: \"1x\" is not a variable name", true},
                    SetCase{"quote_in_value", "", "x", "a\"b",
                            "rc.conf: x: the value contains '\"', which this does not write", true},
                    SetCase{"dollar_in_value", "", "x", "$y",
                            "rc.conf: x: the value contains '$', which this does not write", true},
                    SetCase{"tab_in_value", "", "x", "a\tb",
                            "rc.conf: x: the value contains '\\t', which this does not write", true},
                    SetCase{"high_byte_in_value", "", "x", "caf\xc3\xa9",
                            "rc.conf: x: the value contains '\xc3\x83', which this does not write", true}),
    [](const testing::TestParamInfo<SetCase>& info) { return info.param.name; });

TEST(Set, ComputedRefusalIsDistinguishable) {
  File f = mustParse("x=`y`\n");
  // The refusal carries text of its own around the cause, so callers have to use Is and not
  // compare messages.
  EXPECT_TRUE(f.Set("x", "1").Is(ErrComputed));
}

TEST(YesNo, ReadsAsRcDoes) {
  struct Case {
    std::string text;
    Answer want;
  };
  // Case does not matter, but blanks are not trimmed: " yes" is neither answer, and so is an empty
  // value.
  const Case cases[] = {{"YES", Answer::kYes},      {"On", Answer::kYes},       {"true", Answer::kYes},
                        {"1", Answer::kYes},        {"0", Answer::kNo},         {"False", Answer::kNo},
                        {"off", Answer::kNo},       {"NO", Answer::kNo},        {"", Answer::kNeither},
                        {" yes", Answer::kNeither}, {"maybe", Answer::kNeither}};
  for (const auto& c : cases) EXPECT_EQ(YesNo(c.text), c.want) << c.text;
}

// Whatever the model calls literal, the shell must read as that very text.
TEST(Parse, LiteralValuesAreWhatTheShellReads) {
  // Covers each way a value can be literal: bare, empty, in either kind of quotes, and before a
  // comment. H is set twice, so the shell and Lookup must both settle on the second value.
  const std::string file =
      "A=plain\n"
      "B=\"two words\"   # comment\n"
      "C='$not_expanded `either`'\n"
      "D=\n"
      "E=a  #b\n"
      "  F=\"x/y:z@w%v+u,t-s\"\n"
      "G='single'#\n"
      "G2=\"\"\n"
      "H=first\n"
      "H='second'\n"
      "I=\"a#b\" #c\n";
  File f = mustParse(file);
  testsupport::TempDir dir;
  dir.Write("rc.conf", file);
  // G is left out on purpose. To the shell 'single'# is one word with the value single#, while the
  // model's text is single; the check after the loop makes sure it is not called literal.
  const std::string names[] = {"A", "B", "C", "D", "E", "F", "G2", "H", "I"};
  for (const auto& name : names) {
    auto v = f.Lookup(name);
    ASSERT_TRUE(v && v->Literal) << name;
    // The argument after the script becomes $0, so the path reaches the shell without being quoted
    // into the script. printf %s adds no newline, which lets the output be compared exactly.
    auto out =
        proc::Run({.argv = {"/bin/sh", "-c", ". \"$0\" && printf %s \"$" + name + "\"", dir.Sub("rc.conf")},
                   .timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(out->exit_code, 0) << out->output;
    EXPECT_EQ(out->output, v->Text) << name;
  }
  EXPECT_FALSE(f.Lookup("G")->Literal);
}

}  // namespace
}  // namespace rcconf
