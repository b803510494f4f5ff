// The guide (HOW-TO-USE.md) as the "/help" page and as a plain-text copy for the montage folder.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace rvn::server {

// The small Markdown subset the guide uses: headings, bullets, rules, paragraphs, **bold** and
// `code`. Everything is HTML-escaped first, so guide text can never inject markup.
std::string guide_to_html(const std::string& markdown);
// A complete dark-themed HTML document; `markdown` absent gives the "not found" body.
std::string help_page(const std::optional<std::string>& markdown);
// ASCII-only text with CR LF line ends and no final line end.
std::string guide_to_plain(const std::string& markdown);
// Rewrites "<desktop_out>/_READ ME - How to use Reelvane.txt" from the guide; failures ignored.
void write_plain_guide(const std::filesystem::path& guide, const std::filesystem::path& desktop_out);

}  // namespace rvn::server
