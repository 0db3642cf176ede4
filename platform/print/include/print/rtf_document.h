#pragma once
// The emulator's documents: rich text of fixed-width lines, one fragment per
// entry, and a reader of that rich-text subset for showing and printing.
#include <string>
#include <vector>

namespace tp {

// The header entry of every document.
extern const char kRtfHeader[];
// The last entry of a finished document.
extern const char kRtfEnd[];

// Text as rich text: "\", "{" and "}" escaped, every character beyond ASCII
// as "\uN?" (N the signed 16-bit code unit).
std::string RtfEscape(const std::u16string& Text);

// Entries of one line; the text is rich text already.
std::string RtfNormalLine(const std::string& RtfText);  // 8 pt
std::string RtfBoldLine(const std::string& RtfText);    // 8 pt bold
std::string RtfLargeLine(const std::string& RtfText);   // 16 pt bold: double width and height

// Documents of paragraphs and tables (report exports). The header names the
// ANSI code page and one proportional font; end the document with kRtfEnd.
extern const char kRtfDocumentHeader[];
// One paragraph of rich text.
std::string RtfParagraph(const std::string& RtfText, bool Bold, int HalfPoints);
// One table row: each cell's rich text and its right edge in twips (as many
// edges as cells).
std::string RtfTableRow(const std::vector<std::string>& RtfCells, const std::vector<int>& RightEdges,
                        int HalfPoints);

struct TRtfRun {
  std::u16string Text;
  bool Bold = false;
  int HalfPoints = 24;  // font size in half-points (\fsN)
};

struct TRtfParagraph {
  std::vector<TRtfRun> Runs;
  std::u16string Text() const;
  bool Bold() const;       // some run is bold
  int HalfPoints() const;  // the largest run size (24 for an empty line)
};

// Reads the subset the emulator and the report export write: groups, \par,
// \b, \b0, \fsN, \uN with its one fallback character, escaped "\", "{", "}",
// \'hh and raw bytes beyond ASCII (CP1251); a table row (\row) is a paragraph
// whose cells each end with a tab character (\cell). Other control words and
// the font table are skipped. A trailing paragraph without \par is kept when
// it has text.
std::vector<TRtfParagraph> ParseRtf(const std::string& Rtf);

// The document's lines as UTF-8, each ended by "\n".
std::string RtfToPlainText(const std::string& Rtf);

}  // namespace tp
