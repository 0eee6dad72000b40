// Form controls that the pages fill from data: the text of every entry is
// escaped here, so the caller passes values as stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// Texts side by side in one buffer, each ended by a NUL byte (a text holds
// none): a list of thousands of short texts (a select's entries) without a
// block of memory for each. The list's order need not be the buffer's: an
// entry can be set after those behind it.
class TTextList {
 public:
  TTextList() : text_(1, '\0') {}
  TTextList(std::initializer_list<std::string_view> texts);
  explicit TTextList(const std::vector<std::string>& texts);

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  std::string_view operator[](std::size_t i) const { return text_.data() + starts_[i]; }
  void push_back(std::string_view text) { starts_.push_back(Store(text)); }
  // n entries, all empty until set.
  void assign(std::size_t n) { starts_.assign(n, 0); }
  void set(std::size_t i, std::string_view text) { starts_[i] = Store(text); }
  // Room for this many bytes of texts (their NULs included), taken from
  // memory only as it is written.
  void reserve_bytes(std::size_t bytes) { text_.reserve(bytes); }
  std::vector<std::string> strings() const;
  bool operator==(const TTextList& other) const;

 private:
  std::uint32_t Store(std::string_view text);

  std::string text_;  // an empty text at 0, then the texts as they came
  std::vector<std::uint32_t> starts_;
};

// A multiple-choice list: <SELECT NAME="name" MULTIPLE SIZE="rows"> with one
// OPTION per item, in the given order. A browser sends each chosen item's
// text as a value of `name`.
std::string MultiSelectHtml(std::string_view name, int rows, const std::vector<std::string>& items);
// The same list appended to html, whose buffer is then left room for `spare`
// more bytes (the rest of a page), so that a long list is not copied again
// as the page grows.
void AppendMultiSelectHtml(std::string& html, std::string_view name, int rows, const std::vector<std::string>& items,
                           std::size_t spare = 0);
void AppendMultiSelectHtml(std::string& html, std::string_view name, int rows, const TTextList& items,
                           std::size_t spare = 0);

}  // namespace web
