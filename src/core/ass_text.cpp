/*
 * Cleans and upper-cases text by decoding UTF-8 into code points, changing them one at a time and
 * encoding the result again. Working on code points means a replacement never cuts through a
 * multi-byte character. Both text functions keep the number of code points the decoder produced.
 * The only shared state is a locale handle created on first use.
 */
#include "core/ass_text.h"

#include <locale.h>
#include <wctype.h>

namespace rvn::core {

namespace {

// Packs the code point six bits at a time behind a length-marking first byte. U+20AC takes the
// three-byte branch and becomes E2 82 AC. The range is not checked, so callers must pass real code
// points.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Characters that end a line for a text reader or libass, or are invisible controls.
bool breaks_or_controls(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Maps one code point to one code point, so a letter whose capital form needs two characters is
// not expanded. The locale is opened once and kept, independent of the process's own locale; if it
// is unavailable, non-ASCII letters stay as they are.
char32_t to_upper(char32_t cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  if (!utf8) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
}

}  // namespace

std::u32string utf8_code_points(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The first byte's high bits give the number of bytes that follow; -1 marks a byte that cannot
    // start a character, such as a stray 0x82.
    int extra = c < 0x80           ? 0
                : (c >> 5) == 0x6  ? 1
                : (c >> 4) == 0xE  ? 2
                : (c >> 3) == 0x1E ? 3
                                   : -1;
    // Strips the length bits. For C3 A9 this leaves 3, and the loop below makes it (3 << 6) | 0x29
    // = 0xE9.
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // A sequence that would run past the end is rejected before its missing bytes are read.
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Surrogate values and those above U+10FFFF are not characters in UTF-8, so they are refused
    // even when the byte pattern fits.
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);  // a stray byte is shown as the replacement mark, never passed on
      // Only one byte is skipped, so a good character after a broken sequence survives: E2 82
      // followed by "A" gives two replacement marks and then "A".
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

std::string utf8_text(std::u32string_view code_points) {
  std::string out;
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

// The no-break space counts as blank, but the zero-width space U+200B and the separators U+2028
// and U+2029 do not.
bool is_blank_code_point(char32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Replacements are one for one, so "{\b1}Hi" comes out as "(/b1)Hi": still readable, but no longer
// an override block.
std::string ass_plain_text(std::string_view text) {
  std::u32string cps = utf8_code_points(text);
  for (char32_t& cp : cps) {
    if (breaks_or_controls(cp))
      cp = ' ';
    else if (cp == '{')
      cp = '(';
    else if (cp == '}')
      cp = ')';
    else if (cp == '\\')
      cp = '/';
  }
  return utf8_text(cps);
}

std::string upper_unicode(std::string_view text) {
  std::u32string cps = utf8_code_points(text);
  for (char32_t& cp : cps) cp = to_upper(cp);
  return utf8_text(cps);
}

}  // namespace rvn::core
