/*
 * Exercises the RTF writer and reader behind the emulator's receipt documents. Text is escaped
 * into RTF and then parsed back by ParseRtf into paragraphs whose runs carry bold and a size in
 * half-points. RtfToPlainText joins the paragraphs with \n. Each test builds a document from
 * kRtfHeader or kRtfDocumentHeader, the line, paragraph or table-row helpers, and kRtfEnd, then
 * checks the paragraphs it reads back.
 */
#include <gtest/gtest.h>

#include "emulator/rtf_document.h"
#include "platform/codepage.h"

namespace tp {
namespace {

TEST(RtfDocument, EscapesTextAndReadsItBack) {
  struct Case {
    std::u16string text;
    std::string rtf;
  } const cases[] = {
      {u"plain 123.45", "plain 123.45"},
      {u"{a}\\b", "\\{a\\}\\\\b"},
      {u"ИТОГ", "\\u1048?\\u1058?\\u1054?\\u1043?"},
      {u"\u2261", "\\u8801?"},
      {u"\uFFFD\u8000", "\\u-3?\\u-32768?"},
      {u"?", "?"},
      {u"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RtfEscape(c.text), c.rtf);
    const std::string doc = std::string(kRtfHeader) + "\r\n" + RtfBoldLine(RtfEscape(c.text)) + "\r\n" + kRtfEnd;
    const auto paras = ParseRtf(doc);
    ASSERT_EQ(paras.size(), 1u) << c.rtf;
    EXPECT_EQ(paras[0].Text(), c.text) << c.rtf;
  }
}

TEST(RtfDocument, LinesKeepWeightAndSize) {
  const std::string doc = std::string(kRtfHeader) + "\r\n" + RtfNormalLine("normal") + "\r\n" +
                          RtfBoldLine("bold") + "\r\n" + RtfLargeLine("large") + "\r\n" + RtfNormalLine("") +
                          "\r\n" + kRtfEnd;
  const auto p = ParseRtf(doc);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].Text(), u"normal");
  EXPECT_FALSE(p[0].Bold());
  // Normal and bold lines are 16 half-points, and a large line is bold at 32.
  EXPECT_EQ(p[0].HalfPoints(), 16);
  EXPECT_TRUE(p[1].Bold());
  EXPECT_EQ(p[1].HalfPoints(), 16);
  EXPECT_TRUE(p[2].Bold());
  EXPECT_EQ(p[2].HalfPoints(), 32);
  EXPECT_EQ(p[3].Text(), u"");  // an empty line stays a line
  EXPECT_EQ(RtfToPlainText(doc), "normal\nbold\nlarge\n\n");
}

TEST(RtfDocument, ReaderSkipsWhatItDoesNotShow) {
  // Unknown words, the font and colour tables, a code-page byte and a trailing line without \par.
  const std::string doc =
      "{\\rtf1\\ansi{\\fonttbl{\\f0 Consolas;}}{\\colortbl;\\red0\\green0\\blue0;}\\pard\\sl240 \\'c4\\'e0 "
      "x\\tab y\\par{\\b bold}\\b0  tail";
  // Outside a table, \tab adds nothing, so x\tab y reads "xy". The text after the last \par still
  // makes a paragraph. The closing brace of {\b bold} ends the bold, so the second paragraph has
  // two runs.
  const auto p = ParseRtf(doc);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(platform::Utf16ToUtf8(p[0].Text()), "Да xy");
  EXPECT_EQ(platform::Utf16ToUtf8(p[1].Text()), "bold tail");
  EXPECT_TRUE(p[1].Runs[0].Bold);
  EXPECT_FALSE(p[1].Runs[1].Bold);
  EXPECT_TRUE(ParseRtf("").empty());
  EXPECT_TRUE(ParseRtf("{\\rtf1 \\").empty());  // a cut document reads as far as it goes
}

TEST(RtfDocument, TablesReadAsRowsOfTabbedCells) {
  const std::string doc = std::string(kRtfDocumentHeader) + RtfParagraph(RtfEscape(u"Итог {1}"), true, 24) +
                          RtfTableRow({RtfEscape(u"МТС"), "", "\\b " + RtfEscape(u"70.00")}, {1000, 2000, 3000}, 18) +
                          RtfParagraph("x\\tab y", false, 18) + kRtfEnd;
  const auto p = ParseRtf(doc);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].Text(), u"Итог {1}");
  EXPECT_TRUE(p[0].Bold());
  EXPECT_EQ(p[0].HalfPoints(), 24);
  // Each cell ends with a tab, so the empty middle cell leaves two tabs in a row. The \b set
  // inside the third cell starts a new bold run.
  EXPECT_EQ(p[1].Text(), u"МТС\t\t70.00\t");
  EXPECT_EQ(p[1].HalfPoints(), 18);
  EXPECT_FALSE(p[1].Runs[0].Bold);
  ASSERT_GE(p[1].Runs.size(), 2u);
  EXPECT_EQ(p[1].Runs[1].Text, u"70.00");
  EXPECT_TRUE(p[1].Runs[1].Bold);
  EXPECT_EQ(p[2].Text(), u"xy");  // a tab stop is not a cell
  EXPECT_EQ(RtfToPlainText(doc), "Итог {1}\nМТС\t\t70.00\t\nxy\n");
}

}  // namespace
}  // namespace tp
