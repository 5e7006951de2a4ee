/*
 * Pins down how INI text is parsed into a Document, looked up, changed and written back. A table
 * of ReadCase entries drives one parameterized test, which parses the text and then checks either
 * the load error or a list of lookups. The remaining tests compare Render output byte for byte,
 * show that Get and Set can add entries, and feed rendered text back to Parse to prove that
 * awkward values and key names survive. The tests share no state, since each builds its own
 * Document.
 */
#include "config/ini.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hallorn::ini {
namespace {

struct Lookup {
  std::string section, key, value;
};

// The last two fields have defaults, so a case that should load under the service options can stop
// after its lookups. When error is set, the test returns before it reaches lookups, so those cases
// leave the list empty.
struct ReadCase {
  std::string name;
  std::string text;
  std::vector<Lookup> lookups;  // checked when the text loads
  std::string error = {};       // expected load error, "" when it loads
  ReadOptions options = kServiceReadOptions;
};

class ReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, LoadsAsTheDeviceReadsIt) {
  const ReadCase& c = GetParam();
  Result<Document> doc = Document::Parse(c.text, c.options);
  if (!c.error.empty()) {
    // This has to be an ASSERT, because error() on the next line is only meaningful once the load
    // has failed.
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().text(), c.error);
    return;
  }
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  for (const Lookup& l : c.lookups) {
    // Get returns the value after references are expanded and parent sections are searched. It
    // also creates what it does not find, so lookups run in order on a changing document, and an
    // expected "" cannot tell a missing key from an empty one.
    EXPECT_EQ(doc->Get(l.section, l.key), l.value)
        << "[" << l.section << "] " << l.key;
  }
}

// Some results are easy to misread. An inherited key expands references in the section that holds
// it: a.b finds uri in [a], so %(x)s gives 1 rather than 2, and %(y)s stays because [a] has no y.
// In ContinuationLines the space before the first backslash is kept while the indent of the joined
// lines is dropped, giving "a bc"; "  d" is then a bare line, which the service options skip. The
// counter behind "-" keys runs on across sections, so [t] starts at #3.
INSTANTIATE_TEST_SUITE_P(
    Dialect, ReadTest,
    testing::Values(
        ReadCase{"EnclosingDoubleQuotesRemoved",
                 "[s]\nname = \"John Smith\"\n",
                 {{"s", "name", "John Smith"}}},
        ReadCase{"EnclosingSingleQuotesRemoved", "[s]\nq='a b'\n",
                 {{"s", "q", "a b"}}},
        ReadCase{"InnerQuoteKeepsQuotes", "[s]\nq=\"a\"b\"\n",
                 {{"s", "q", "\"a\"b\""}}},
        ReadCase{"InlineCommentsStay", "[s]\nx = a;b # c\n",
                 {{"s", "x", "a;b # c"}}},
        ReadCase{"FirstDelimiterWins", "[s]\na:b=c\nd = e:f\n",
                 {{"s", "a", "b=c"}, {"s", "d", "e:f"}}},
        ReadCase{"ReferenceInSection", "[s]\nip=10.0.0.2\nuri=%(ip)s:5060\n",
                 {{"s", "uri", "10.0.0.2:5060"}}},
        ReadCase{"ReferenceInDefault", "ip=1.2.3.4\n[s]\nuri=%(ip)s:5060\n",
                 {{"s", "uri", "1.2.3.4:5060"}}},
        ReadCase{"ReferenceToItselfUsesDefault",
                 "x=base\n[s]\nx=%(x)s/more\n",
                 {{"s", "x", "base/more"}}},
        ReadCase{"MissingReferenceStays", "[s]\nuri=%(ip)s:5060\n",
                 {{"s", "uri", "%(ip)s:5060"}}},
        ReadCase{"ChainedReferences", "[s]\na=%(b)s\nb=%(c)s!\nc=x\n",
                 {{"s", "a", "x!"}}},
        ReadCase{"ParentSectionLookup", "[a]\nk=v\n[a.b.c]\n",
                 {{"a.b.c", "k", "v"}, {"a.x", "k", "v"}}},
        ReadCase{"InheritedKeyRefersToItsOwnSection",
                 "[a]\nx=1\nuri=%(x)s:%(y)s\n[a.b]\nx=2\ny=3\n",
                 {{"a.b", "uri", "1:%(y)s"}, {"a.b", "x", "2"}}},
        ReadCase{"TripleQuotedValue", "[s]\nv=\"\"\"a \"quoted\" b\"\"\"\n",
                 {{"s", "v", "a \"quoted\" b"}}},
        ReadCase{"TripleQuotedMultiline", "[s]\nv=\"\"\"line1\nline2\"\"\"\nw=1\n",
                 {{"s", "v", "line1\nline2"}, {"s", "w", "1"}}},
        ReadCase{"BackquotedValue", "[s]\nv=`a # b`\n", {{"s", "v", "a # b"}}},
        ReadCase{"BackquotedMultiline", "[s]\nv=`x\ny`\n",
                 {{"s", "v", "x\ny"}}},
        ReadCase{"ContinuationLines", "[s]\nv=a \\\n  b\\\n c\n  d\n",
                 {{"s", "v", "a bc"}}},
        ReadCase{"ContinuationStopsAtEmptyLine", "[s]\nv=a\\\n\nw=1\n",
                 {{"s", "v", "a"}, {"s", "w", "1"}}},
        ReadCase{"QuotedKeyNames", "[s]\n`a=b`=1\n\"\"\"c`d\"\"\"=2\n\"e:f\"=3\n",
                 {{"s", "a=b", "1"}, {"s", "c`d", "2"}, {"s", "e:f", "3"}}},
        ReadCase{"AutomaticKeyNames", "[s]\n-=a\n-=b\n[t]\n-=c\n",
                 {{"s", "#1", "a"}, {"s", "#2", "b"}, {"t", "#3", "c"}}},
        ReadCase{"Utf8Bom", "\xEF\xBB\xBFk=v\n[s]\nx=1\n",
                 {{"DEFAULT", "k", "v"}, {"s", "x", "1"}}},
        ReadCase{"Utf16Bom", "\xFF\xFE[s]\nx=1\n", {{"s", "x", "1"}}},
        ReadCase{"RepeatedKeyKeepsLast", "[s]\nk=1\nk=2\n", {{"s", "k", "2"}}},
        ReadCase{"RepeatedSectionContinues", "[s]\na=1\n[t]\n[s]\nb=2\n",
                 {{"s", "a", "1"}, {"s", "b", "2"}}},
        ReadCase{"NamesAreCaseSensitive", "[S]\nK=1\n",
                 {{"S", "K", "1"}, {"s", "K", ""}, {"S", "k", ""}}},
        ReadCase{"SectionNameUntrimmed", "[ a ]\nk=1\n", {{" a ", "k", "1"}}},
        ReadCase{"CrLfLines", "[s]\r\nk = v \r\n", {{"s", "k", "v"}}},
        ReadCase{"NoFinalLineFeed", "[s]\nk=v", {{"s", "k", "v"}}},
        ReadCase{"EmptyValue", "[s]\nk=\n", {{"s", "k", ""}}},
        ReadCase{"BareLineSkippedByService", "[s]\njusttext\nk=1\n",
                 {{"s", "k", "1"}}},
        ReadCase{"BareLineFailsTool", "[s]\njusttext\n", {},
                 "key-value delimiter not found: justtext", kToolReadOptions},
        ReadCase{"EmptyKeyName", "[s]\n=x\n", {},
                 "error creating new key: empty key name"},
        ReadCase{"UnclosedSection", "[abc\nk=1\n", {},
                 "unclosed section: [abc"},
        ReadCase{"EmptySectionName", "[]\n", {},
                 "error creating new section: empty section name"},
        ReadCase{"UnclosedKeyQuote", "[s]\n`abc=1\n", {},
                 "missing closing key quote: `abc=1"}),
    [](const testing::TestParamInfo<ReadCase>& info) {
      // GoogleTest builds the test name from this, so case names must be unique and free of spaces
      // and punctuation.
      return info.param.name;
    });

// Comments read before or beside a section header are all written above it, with one space after
// the marker. Quotes that the value does not need are dropped, and an automatic key is written as
// "-" again.
TEST(IniRender, WritesTheDialect) {
  Result<Document> doc = Document::Parse(
      "top=1\n"
      "#first\n"
      ";  second  \n"
      "[s] ; about s\n"
      "# about k\n"
      "k = v\n"
      "name = \"John Smith\"\n"
      "-=auto\n"
      "[t]\n",
      kServiceReadOptions);
  ASSERT_TRUE(doc.ok());
  // These entries select the quoting forms: a line feed or backquote in a value brings triple
  // quotes, "=" in a key brings backquotes, and a backquote in a key brings triple quotes. Comment
  // characters inside a value need none.
  doc->Set("t", "multi", "a\nb");
  doc->Set("t", "tick", "a`b");
  doc->Set("t", "a=b", "1");
  doc->Set("t", "c`d", "2");
  doc->Set("t", "plain", "x # y ; z");
  EXPECT_EQ(doc->Render(),
            "top=1\n"
            "\n"
            "# first\n"
            "; second\n"
            "; about s\n"
            "[s]\n"
            "# about k\n"
            "k=v\n"
            "name=John Smith\n"
            "-=auto\n"
            "\n"
            "[t]\n"
            "multi=\"\"\"a\nb\"\"\"\n"
            "tick=\"\"\"a`b\"\"\"\n"
            "`a=b`=1\n"
            "\"\"\"c`d\"\"\"=2\n"
            "plain=x # y ; z\n"
            "\n");
}

// An empty default section must not leave even its separating blank line at the top.
TEST(IniRender, EmptyDefaultHasNoLines) {
  Document doc;
  doc.Set("s", "k", "v");
  EXPECT_EQ(doc.Render(), "[s]\nk=v\n\n");
}

// Get is not a read-only call: a miss adds both the section and the key, and they then appear in
// the rendered text.
TEST(IniRead, MissingEntriesAreCreatedEmpty) {
  Document doc;
  EXPECT_EQ(doc.Get("nosuch", "key"), "");
  EXPECT_EQ(doc.Render(), "[nosuch]\nkey=\n\n");
}

// Set finds k through the parent, so [a] changes from 1 to 2, yet the named section [a.b] is still
// created and stays empty.
TEST(IniWrite, ParentLookupChangesTheParentKey) {
  Result<Document> doc = Document::Parse("[a]\nk=1\n", kServiceReadOptions);
  ASSERT_TRUE(doc.ok());
  doc->Set("a.b", "k", "2");
  EXPECT_EQ(doc->Render(), "[a]\nk=2\n\n[a.b]\n\n");
}

// Values the plain form would change on reading are protected by quotes, so
// whatever is stored reads back the same.
TEST(IniRoundTrip, AwkwardValuesReadBack) {
  const std::vector<std::string> values = {
      " lead", "trail ", "\ttab", "ends\\", "\"quoted\"", "'single'",
      "\"\"\"x", "`", "a`b\"", "multi\nline", "multi\n\"\"\"\nline",
      "\n", "x\r", "%(k)s", "\"", "''", "a \"\"\" b", "#not comment",
      "\xC2\xA0nbsp"};
  for (const std::string& v : values) {
    Document doc;
    doc.Set("s", "k", v);
    // The tool options reject bare lines, so a value that spilled onto a line of its own without a
    // delimiter would fail the load instead of being skipped.
    Result<Document> back = Document::Parse(doc.Render(), kToolReadOptions);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // The stored value is compared directly because Get would treat %(k)s as a reference.
    EXPECT_EQ(back->FindSection("s")->FindKey("k")->value, v) << doc.Render();
  }
}

TEST(IniRoundTrip, AwkwardKeyNamesReadBack) {
  // These names hold delimiters, quotes, or a leading character that would otherwise start a
  // comment or section. "b`=k" needs quoting for its "=" but cannot use backquotes, as it contains
  // one.
  for (const std::string name :
       {"a=b", "a:b", "q\"k", "b`k", "#hash", ";semi", "[br", "b`=k"}) {
    Document doc;
    doc.Set("s", name, "v");
    Result<Document> back = Document::Parse(doc.Render(), kToolReadOptions);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->Get("s", name), "v") << doc.Render();
  }
}

TEST(IniNames, BlankOrMultiLineNamesAreNotWritable) {
  EXPECT_TRUE(IsWritableName("system"));
  EXPECT_TRUE(IsWritableName("a b"));
  for (std::string_view bad : {"", " ", "\t", "a\nb", "a\r"}) {
    EXPECT_FALSE(IsWritableName(bad)) << bad;
  }
  // A backquote forces triple quotes around a key name, so the name may then neither contain three
  // double quotes nor end in one, which would run into the closing quotes.
  EXPECT_TRUE(IsWritableKeyName("a`b"));
  EXPECT_FALSE(IsWritableKeyName("a`b\""));
  EXPECT_FALSE(IsWritableKeyName("a`\"\"\"b"));
}

}  // namespace
}  // namespace hallorn::ini
