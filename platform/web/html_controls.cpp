#include "platform/web/html_controls.h"

#include "platform/web/escaping.h"

namespace web {

void AppendMultiSelectHtml(std::string& html, std::string_view name, int rows, const std::vector<std::string>& items,
                           std::size_t spare) {
  static constexpr std::string_view kOpen = "<OPTION>", kClose = "</OPTION>\r\n", kEnd = "</SELECT>\r\n";
  const std::string head = "<SELECT NAME=\"" + EscapeHtml(name) + "\" MULTIPLE SIZE=\"" + std::to_string(rows) + "\">\r\n";
  // A list of thousands of entries goes into a buffer sized once.
  std::size_t size = html.size() + head.size() + kEnd.size() + spare;
  for (const std::string& item : items) size += kOpen.size() + item.size() + kClose.size();
  html.reserve(size);
  html += head;
  for (const std::string& item : items) {
    html += kOpen;
    AppendEscapedHtml(html, item);
    html += kClose;
  }
  html += kEnd;
}

std::string MultiSelectHtml(std::string_view name, int rows, const std::vector<std::string>& items) {
  std::string html;
  AppendMultiSelectHtml(html, name, rows, items);
  return html;
}

}  // namespace web
