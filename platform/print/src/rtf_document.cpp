#include "print/rtf_document.h"

#include <cstdlib>

#include "platform/codepage.h"

namespace tp {

const char kRtfHeader[] = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fnil Consolas;}}";
const char kRtfEnd[] = "}";

std::string RtfEscape(const std::u16string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (char16_t c : Text) {
    if (c == u'\\' || c == u'{' || c == u'}') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\u" + std::to_string(static_cast<int16_t>(c)) + "?";
    }
  }
  return out;
}

// \fs counts half-points, so fs16 is 8 point. The braces put the text in its own group, so
// formatting set inside it ends with it.
std::string RtfNormalLine(const std::string& RtfText) { return "\\f0\\fs16{" + RtfText + "}\\par"; }

// \b0 after the group turns bold off again, so the next line starts in normal weight.
std::string RtfBoldLine(const std::string& RtfText) { return "\\b\\f0\\fs16{" + RtfText + "}\\b0\\par"; }

std::string RtfLargeLine(const std::string& RtfText) { return "\\b\\f0\\fs32{" + RtfText + "}\\b0\\par"; }

const char kRtfDocumentHeader[] =
    "{\\rtf1\\ansi\\ansicpg1251\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset204 Arial;}}"
    "\\paperw11906\\paperh16838\\margl1134\\margr1134\\margt1134\\margb1134\n";

// HalfPoints goes straight into \fsN, so 24 means 12 point. The space, or the "\b " that follows,
// ends the number so the text's first character is not read as part of it. \pard and the enclosing
// group keep this paragraph's formatting from reaching the next one.
std::string RtfParagraph(const std::string& RtfText, bool Bold, int HalfPoints) {
  return "{\\pard\\f0\\fs" + std::to_string(HalfPoints) + (Bold ? "\\b " : " ") + RtfText + "\\par}\n";
}

// Cells are matched by position: the border and the \cellx right edge come from RightEdges, the
// content from RtfCells. Each cell gets single borders on all four sides.
std::string RtfTableRow(const std::vector<std::string>& RtfCells, const std::vector<int>& RightEdges,
                        int HalfPoints) {
  std::string out = "\\trowd\\trgaph60";
  for (int edge : RightEdges) out += "\\clbrdrt\\brdrs\\clbrdrl\\brdrs\\clbrdrb\\brdrs\\clbrdrr\\brdrs\\cellx" + std::to_string(edge);
  out += "\n\\pard\\intbl\\f0\\fs" + std::to_string(HalfPoints) + " ";
  for (const std::string& cell : RtfCells) out += "{" + cell + "}\\cell ";
  return out + "\\row\n";
}

// Joins all runs regardless of their formatting.
std::u16string TRtfParagraph::Text() const {
  std::u16string t;
  for (const auto& r : Runs) t += r.Text;
  return t;
}

// True when any run that holds text is bold; empty runs do not count.
bool TRtfParagraph::Bold() const {
  for (const auto& r : Runs)
    if (r.Bold && !r.Text.empty()) return true;
  return false;
}

// Returns the largest size among runs that hold text, so runs of 16 and 32 give 32. When no run
// holds text it returns 24, the same default the Reader starts with.
int TRtfParagraph::HalfPoints() const {
  int size = 0;
  for (const auto& r : Runs)
    if (!r.Text.empty() && r.HalfPoints > size) size = r.HalfPoints;
  return size > 0 ? size : 24;
}

namespace {

// Formatting that is copied onto the stack at '{' and restored at '}'.
struct State {
  bool bold = false;
  int half_points = 24;
  bool skip = false;  // inside a destination that holds no text (font table)
  int uc = 1;         // fallback characters after \uN
};

class Reader {
 public:
  explicit Reader(const std::string& rtf) : s_(rtf) {}

  // Works in one pass over s_ with i_ as the cursor. Control words are handled in ControlWord, and
  // characters are collected into para_ until a paragraph break.
  std::vector<TRtfParagraph> Run() {
    std::vector<State> stack;
    State st;
    size_t fallback = 0;  // fallback characters still to skip
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '{') {
        stack.push_back(st);
        ++i_;
        fallback = 0;
      } else if (c == '}') {
        // An unmatched '}' leaves the current formatting as it is.
        if (!stack.empty()) {
          st = stack.back();
          stack.pop_back();
        }
        ++i_;
        fallback = 0;
      } else if (c == '\\') {
        ++i_;
        ControlWord(st, fallback);
      } else if (c == '\r' || c == '\n') {
        ++i_;
      } else {
        ++i_;
        if (fallback > 0) {
          --fallback;
          continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) {
          AddChar(st, static_cast<char16_t>(c));
        } else {
          // A raw byte of the ANSI code page (CP1251).
          const std::u16string u = platform::Utf8ToUtf16(platform::AnsiToUtf8(std::string(1, c)));
          // A byte that does not convert becomes '?'.
          AddChar(st, u.empty() ? u'?' : u[0]);
        }
      }
    }
    // Text after the last \par still becomes a final paragraph. A trailing paragraph with no text
    // is dropped.
    if (!para_.Text().empty()) Flush();
    return std::move(out_);
  }

 private:
  // Called with i_ just past the backslash. It consumes the control word, its parameter and one
  // space delimiter.
  void ControlWord(State& st, size_t& fallback) {
    // A backslash at the very end of the input is dropped.
    if (i_ >= s_.size()) return;
    const char c = s_[i_];
    // An escaped literal is one character, so it can also be used up as a fallback character.
    if (c == '\\' || c == '{' || c == '}') {
      ++i_;
      if (fallback > 0) {
        --fallback;
        return;
      }
      AddChar(st, static_cast<char16_t>(c));
      return;
    }
    if (c == '\'') {
      // \'hh: a CP1251 byte
      ++i_;
      // Takes up to two hex digits, fewer at the end of the input.
      const std::string hex = s_.substr(i_, 2);
      i_ += hex.size();
      if (fallback > 0) {
        --fallback;
        return;
      }
      const char byte = static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
      const std::u16string u = platform::Utf8ToUtf16(platform::AnsiToUtf8(std::string(1, byte)));
      if (!u.empty()) AddChar(st, u[0]);
      return;
    }
    // One character is consumed, so a control symbol such as \~ produces nothing.
    if (!IsAlpha(c)) {
      ++i_;  // other control symbols are ignored
      return;
    }
    size_t start = i_;
    while (i_ < s_.size() && IsAlpha(s_[i_])) ++i_;
    const std::string word = s_.substr(start, i_ - start);
    bool has_param = false;
    long param = 0;
    if (i_ < s_.size() && (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9'))) {
      start = i_;
      ++i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      param = std::strtol(s_.substr(start, i_ - start).c_str(), nullptr, 10);
      has_param = true;
    }
    if (i_ < s_.size() && s_[i_] == ' ') ++i_;  // the delimiter belongs to the word

    // A table row reads as one paragraph, with its cells separated by tabs.
    if (word == "par" || word == "row") {
      Flush();
    } else if (word == "cell") {
      AddChar(st, u'\t');
    } else if (word == "b") {
      // \b and \b1 turn bold on; \b0 turns it off.
      st.bold = !has_param || param != 0;
    } else if (word == "fs") {
      // An \fs with no positive number leaves the size unchanged.
      if (has_param && param > 0) st.half_points = static_cast<int>(param);
    } else if (word == "u") {
      AddChar(st, static_cast<char16_t>(static_cast<int16_t>(param)));
      fallback = static_cast<size_t>(st.uc);
    } else if (word == "uc") {
      // A missing or negative count resets the count to 1.
      st.uc = has_param && param >= 0 ? static_cast<int>(param) : 1;
    } else if (word == "fonttbl" || word == "colortbl" || word == "stylesheet" || word == "info") {
      // The flag lives in the current group's State, so the text after the group's '}' shows
      // again.
      st.skip = true;
    }
  }

  static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // Opens a new run whenever bold or size differ from the last run, so each run is the longest
  // stretch with equal formatting.
  void AddChar(const State& st, char16_t c) {
    if (st.skip) return;
    if (para_.Runs.empty() || para_.Runs.back().Bold != st.bold || para_.Runs.back().HalfPoints != st.half_points)
      para_.Runs.push_back({std::u16string(), st.bold, st.half_points});
    para_.Runs.back().Text.push_back(c);
  }

  // Also pushes an empty paragraph, so consecutive \par give empty lines.
  void Flush() {
    out_.push_back(std::move(para_));
    para_ = TRtfParagraph();
  }

  // Refers to the caller's string. ParseRtf uses the Reader only within one full expression, so
  // the string outlives it.
  const std::string& s_;
  size_t i_ = 0;
  TRtfParagraph para_;
  std::vector<TRtfParagraph> out_;
};

}  // namespace

std::vector<TRtfParagraph> ParseRtf(const std::string& Rtf) { return Reader(Rtf).Run(); }

// Each paragraph becomes one line ending in "\n".
std::string RtfToPlainText(const std::string& Rtf) {
  std::string out;
  for (const auto& p : ParseRtf(Rtf)) out += platform::Utf16ToUtf8(p.Text()) + "\n";
  return out;
}

}  // namespace tp
