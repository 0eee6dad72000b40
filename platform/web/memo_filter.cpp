#include "platform/web/memo_filter.h"

namespace web {
namespace {

constexpr std::size_t kMaxTagLength = 64;

bool IsTagStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsTagChar(char c) { return IsTagStart(c) || (c >= '0' && c <= '9'); }

// The length of the identifier tag that starts after the '%' at `percent`,
// or 0 when no tag starts there.
std::size_t TagLengthAt(std::string_view text, std::size_t percent) {
  std::size_t i = percent + 1;
  if (i >= text.size() || !IsTagStart(text[i])) return 0;
  while (i < text.size() && IsTagChar(text[i]) && i - percent <= kMaxTagLength) ++i;
  if (i >= text.size() || text[i] != '%' || i - percent - 1 > kMaxTagLength) return 0;
  return i - percent - 1;
}

}  // namespace

std::string ExpandTags(std::string_view text, const TTagHandler& handler, const TTagHandler& fallback,
                       std::size_t tagBytes) {
  std::string out;
  out.reserve(text.size() + tagBytes);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t percent = text.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, percent - i));
    const std::size_t length = TagLengthAt(text, percent);
    if (length == 0) {
      out += '%';
      i = percent + 1;
      continue;
    }
    const std::string tag(text.substr(percent + 1, length));
    // Handlers append to the page itself (a tag may write a list of
    // thousands of entries); what an unhandled tag wrote is cut off again.
    const std::size_t mark = out.size();
    bool handled = true;
    if (handler) handler(tag, out, handled);
    if (!handler || !handled) {
      out.resize(mark);
      handled = true;
      if (fallback) fallback(tag, out, handled);
      if (!fallback || !handled) out.resize(mark);
    }
    i = percent + length + 2;
  }
  return out;
}

void THttpMemoFilter::Add(std::string_view line) {
  if (fixed_.data()) {
    text_.assign(fixed_);
    fixed_ = {};
  }
  text_.append(line);
  text_ += "\r\n";
}

void THttpMemoFilter::SetLines(const std::vector<std::string>& lines) {
  Clear();
  for (const std::string& line : lines) Add(line);
}

}  // namespace web
