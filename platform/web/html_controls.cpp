/*
 * Builds multiple-choice lists as HTML and keeps their entries packed in one buffer. Both
 * AppendMultiSelectHtml overloads go through one template, which needs only size() and entries
 * that convert to string_view. TTextList records its entries as offsets into text_, so they stay
 * right when the buffer moves, while a view taken from operator[] does not.
 */
#include "platform/web/html_controls.h"

#include <stdexcept>

#include "platform/web/escaping.h"

namespace web {

namespace {

template <class List>
void AppendSelect(std::string& html, std::string_view name, int rows, const List& items, std::size_t spare) {
  static constexpr std::string_view kOpen = "<OPTION>", kClose = "</OPTION>\r\n", kEnd = "</SELECT>\r\n";
  const std::string head = "<SELECT NAME=\"" + EscapeHtml(name) + "\" MULTIPLE SIZE=\"" + std::to_string(rows) + "\">\r\n";
  // A list of thousands of entries goes into a buffer sized once.
  std::size_t size = html.size() + head.size() + kEnd.size() + spare;
  // Counts the items before escaping, so entries with bytes to replace use up part of spare or
  // make the string grow again.
  for (std::size_t i = 0; i < items.size(); ++i) size += kOpen.size() + std::string_view(items[i]).size() + kClose.size();
  html.reserve(size);
  html += head;
  for (std::size_t i = 0; i < items.size(); ++i) {
    html += kOpen;
    AppendEscapedHtml(html, items[i]);
    html += kClose;
  }
  html += kEnd;
}

}  // namespace

// The default constructor runs first and puts the empty text at offset 0, which Store returns for
// empty texts.
TTextList::TTextList(std::initializer_list<std::string_view> texts) : TTextList() {
  for (std::string_view text : texts) push_back(text);
}

TTextList::TTextList(const std::vector<std::string>& texts) : TTextList() {
  for (const std::string& text : texts) push_back(text);
}

std::uint32_t TTextList::Store(std::string_view text) {
  // Cut at the first NUL, because operator[] finds a text's end by its NUL.
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return 0;
  if (text_.size() + text.size() + 1 > UINT32_MAX) throw std::length_error("text list too long");
  // A new buffer holds one NUL, so "ab" is stored at 1 and the next text at 4. A text replaced
  // through set stays in the buffer.
  const auto at = std::uint32_t(text_.size());
  text_.append(text);
  text_ += '\0';
  return at;
}

std::vector<std::string> TTextList::strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

// Compares texts, not offsets: equal lists may have been filled in a different order.
bool TTextList::operator==(const TTextList& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i)
    if ((*this)[i] != other[i]) return false;
  return true;
}

void AppendMultiSelectHtml(std::string& html, std::string_view name, int rows, const std::vector<std::string>& items,
                           std::size_t spare) {
  AppendSelect(html, name, rows, items, spare);
}

void AppendMultiSelectHtml(std::string& html, std::string_view name, int rows, const TTextList& items,
                           std::size_t spare) {
  AppendSelect(html, name, rows, items, spare);
}

std::string MultiSelectHtml(std::string_view name, int rows, const std::vector<std::string>& items) {
  std::string html;
  AppendMultiSelectHtml(html, name, rows, items);
  return html;
}

}  // namespace web
