/*
 * Turns the guide's Markdown into two forms: an HTML page, and an ASCII text file for a folder on
 * disk. The HTML path walks the source line by line, gathers wrapped lines into one open paragraph
 * or list item, and writes it out when a new block starts. The inline markers are replaced only on
 * that gathered text, after escaping. The plain path works on each line alone, so it keeps the
 * source's line breaks. Neither path keeps state between calls apart from the compiled patterns.
 */
#include "server/guide.h"

#include <regex>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace rvn::server {

namespace {

// One pass over the input, so the ampersand of an entity written here is not escaped a second
// time. Bytes of multi-byte UTF-8 characters take the default branch and pass through unchanged.
std::string html_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escaping must come first, since afterwards it would turn the inserted tags into visible text. It
// touches neither asterisks nor backticks, so the markers survive it. The lazy groups stop at the
// nearest closing marker: "**a** or **b**" gives two bold runs, not one.
std::string inline_form(const std::string& text) {
  static const std::regex bold(R"(\*\*(.+?)\*\*)");
  static const std::regex code("`(.+?)`");
  std::string out = html_escape(text);
  out = std::regex_replace(out, bold, "<b>$1</b>");
  out = std::regex_replace(out, code, "<code>$1</code>");
  return out;
}

// The cast matters because isspace is undefined for negative values, which the bytes of non-ASCII
// text can be where char is signed.
std::string rstrip(const std::string& s) {
  size_t e = s.size();
  while (e > 0 && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(0, e);
}

}  // namespace

// The guide's source is hard-wrapped at 100 columns: consecutive text lines are one paragraph,
// and lines under a bullet continue its item, as a reader of the source sees them.
std::string guide_to_html(const std::string& markdown) {
  // The marker needs white space after it, so neither "---" nor a line starting with "**bold**" is
  // taken for a bullet. Leading blanks are accepted but not counted, so indented bullets land in
  // the same flat list.
  static const std::regex bullet(R"(^\s*[-*]\s+(.*)$)");
  std::vector<std::string> out;
  enum class Open { kNone, kParagraph, kItem } open = Open::kNone;
  bool in_list = false;
  std::string text;  // the paragraph or item being gathered, as source text
  // Ends the open block, if there is one. The inline markers are handled here rather than per
  // line, so bold text that wraps onto the next source line still finds its closing marker.
  auto flush = [&] {
    if (open == Open::kParagraph) out.push_back("<p>" + inline_form(text) + "</p>");
    if (open == Open::kItem) out.push_back("<li>" + inline_form(text) + "</li>");
    open = Open::kNone;
    text.clear();
  };
  auto close_list = [&] {
    if (in_list) out.push_back("</ul>");
    in_list = false;
  };
  for (const auto& raw : core::split_lines(markdown)) {
    std::string line = rstrip(raw);
    std::smatch m;
    if (std::regex_match(line, m, bullet)) {
      // Finishes the previous item or paragraph but leaves the list open, so neighbouring bullets
      // share one "<ul>".
      flush();
      if (!in_list) {
        out.push_back("<ul>");
        in_list = true;
      }
      open = Open::kItem;
      text = m[1].str();
      continue;
    }
    bool heading =
        line.rfind("# ", 0) == 0 || line.rfind("## ", 0) == 0 || line.rfind("### ", 0) == 0;
    bool rule = core::trim(line) == "---";
    // Headings and rules end the open block even with no blank line before them; the list is
    // closed after the flush so that its last item stays inside it.
    if (core::trim(line).empty() || heading || rule) {
      flush();
      close_list();
    }
    if (core::trim(line).empty()) continue;
    if (line.rfind("### ", 0) == 0) {
      out.push_back("<h3>" + inline_form(line.substr(4)) + "</h3>");
    } else if (line.rfind("## ", 0) == 0) {
      out.push_back("<h2>" + inline_form(line.substr(3)) + "</h2>");
    } else if (line.rfind("# ", 0) == 0) {
      out.push_back("<h1>" + inline_form(line.substr(2)) + "</h1>");
    } else if (rule) {
      out.push_back("<hr/>");
    } else if (open != Open::kNone) {
      text += " " + core::trim(line);  // a wrapped line continues the paragraph or item
    } else {
      close_list();
      open = Open::kParagraph;
      text = line;
    }
  }
  flush();
  close_list();
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '\n';
    joined += out[i];
  }
  return joined;
}

std::string help_page(const std::optional<std::string>& markdown) {
  std::string body = markdown ? guide_to_html(*markdown) : "<p>How-to not found.</p>";
  // The raw string ends at the first closing parenthesis followed by a double quote, so the page's
  // markup and styles must not contain that pair. The body goes in as it is because it is already
  // HTML.
  return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Reelvane - How to use</title>
<link rel="icon" href="/icon.png">
<style>
body{margin:0;background:#0a0c10;color:#e7ecf3;font:15px/1.6 "Segoe UI",system-ui,sans-serif}
.wrap{max-width:780px;margin:0 auto;padding:32px 22px 64px}
h1{font-size:30px;color:#2fd6c7;border-bottom:1px solid #2b3242;padding-bottom:10px}
h2{font-size:21px;color:#ff8a3d;margin-top:30px}
h3{font-size:16px;color:#9a7bff;margin-top:20px}
b{color:#fff}
code{background:#171b24;border:1px solid #2b3242;border-radius:5px;padding:1px 6px;font:13px monospace;color:#9fe7bf}
ul{padding-left:22px}
li{margin:5px 0}
p{color:#cfd6e2}
hr{border:0;border-top:1px solid #2b3242;margin:26px 0}
a.back{display:inline-block;margin-bottom:18px;color:#2fd6c7;text-decoration:none;font-weight:600}
</style></head><body><div class="wrap">
<a class="back" href="/">&#8592; Back to the editor</a>
)" + body +
         "\n</div></body></html>\n";
}

std::string guide_to_plain(const std::string& markdown) {
  static const std::regex heading(R"(^#{1,6}\s*)");
  std::vector<std::string> lines;
  for (const auto& raw : core::split_lines(markdown)) {
    std::string line =
        std::regex_replace(raw, heading, "", std::regex_constants::format_first_only);
    std::string cleaned;
    for (size_t i = 0; i < line.size(); ++i) {
      // Both asterisks are skipped, one here and one by the loop, while a single asterisk is kept.
      // At the last character the comparison sees only one character and cannot match.
      if (line.compare(i, 2, "**") == 0) {
        ++i;
        continue;
      }
      if (line[i] == '`') continue;
      cleaned += line[i];
    }
    std::string out;
    for (size_t i = 0; i < cleaned.size();) {
      unsigned char c = static_cast<unsigned char>(cleaned[i]);
      if (c < 0x80) {
        out += cleaned[i++];
        continue;
      }
      // The lead byte gives the sequence length, so a whole character becomes one replacement: the
      // em dash, bytes E2 80 94, has E2 >> 4 == 14, hence three bytes and a single "-". A stray
      // byte counts as one.
      size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      std::string ch = cleaned.substr(i, n);
      i += n;
      if (ch == "\u2014" || ch == "\u2013" || ch == "\u00b7") {
        out += "-";
      } else if (ch == "\u2192") {
        out += "->";
      } else if (ch == "\u2018" || ch == "\u2019") {
        out += "'";
      } else if (ch == "\u201c" || ch == "\u201d") {
        out += "\"";
      } else {
        out += "?";
      }
    }
    lines.push_back(out);
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += "\r\n";
    joined += lines[i];
  }
  return joined;
}

void write_plain_guide(const std::filesystem::path& guide,
                       const std::filesystem::path& desktop_out) {
  // The copy is a convenience, so no failure may reach the caller. The folder is created before
  // the guide is looked for, and so can appear even when there is no guide.
  try {
    std::filesystem::create_directories(desktop_out);
    std::error_code ec;
    if (!std::filesystem::exists(guide, ec)) return;
    core::write_file_atomic(desktop_out / "_READ ME - How to use Reelvane.txt",
                            guide_to_plain(core::read_file(guide)));
  } catch (...) {
  }
}

}  // namespace rvn::server
