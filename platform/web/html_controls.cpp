#include "platform/web/html_controls.h"

#include "platform/web/escaping.h"

namespace web {

std::string MultiSelectHtml(std::string_view name, int rows, const std::vector<std::string>& items) {
  std::string html = "<SELECT NAME=\"" + EscapeHtml(name) + "\" MULTIPLE SIZE=\"" + std::to_string(rows) + "\">\r\n";
  for (const std::string& item : items) html += "<OPTION>" + EscapeHtml(item) + "</OPTION>\r\n";
  html += "</SELECT>\r\n";
  return html;
}

}  // namespace web
