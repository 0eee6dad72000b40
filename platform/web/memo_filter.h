// Page templates: text in which a tag, an identifier between two '%'
// characters ("%HEADING_TEXT%"), is replaced by what a handler writes.
//
// Contract:
// - Only an identifier makes a tag: a letter or '_' and then letters, digits
//   and '_', at most 64 characters, closed by '%'. Every other '%' is text
//   and goes out unchanged (WIDTH="90%", "100% sure"), and scanning goes on
//   with the character after it.
// - A tag's output is written as it comes and never scanned again, so a value
//   holding "%...%" cannot call another tag.
// - A tag that its handler leaves unhandled goes to the fallback (the
//   engine's own tags); a tag nobody handles writes nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// Receives the tag name as written (its case kept), appends its text to
// `output` and clears `handled` to leave the tag to the fallback; `handled`
// comes in set.
using TTagHandler = std::function<void(const std::string& tag, std::string& output, bool& handled)>;

// The text with every tag replaced. tagBytes: room kept beside the text for
// what the tags write, when the caller knows it, so that a long tag's text
// (a page of hits) does not make the page grow, and be copied into fresh
// memory, step by step.
std::string ExpandTags(std::string_view text, const TTagHandler& handler, const TTagHandler& fallback = {},
                       std::size_t tagBytes = 0);

class THttpMemoFilter {
 public:
  THttpMemoFilter() = default;
  explicit THttpMemoFilter(std::string text) : text_(std::move(text)) {}

  std::string_view Text() const { return fixed_.data() ? fixed_ : std::string_view(text_); }
  void SetText(std::string text) {
    text_ = std::move(text);
    fixed_ = {};
  }
  // Text that outlives every filter (a built-in page) is kept where it lies,
  // not copied: a page made once per process need not copy its templates.
  void SetFixedText(std::string_view text) {
    text_.clear();
    fixed_ = text;
  }
  void Clear() {
    text_.clear();
    fixed_ = {};
  }
  void Add(std::string_view line);  // appends the line and CR LF
  void SetLines(const std::vector<std::string>& lines);
  bool Empty() const { return Text().empty(); }

  TTagHandler OnHttpEntry;
  // What the tags are expected to write (see ExpandTags).
  std::size_t TagBytes = 0;

  std::string Render(const TTagHandler& fallback = {}) const {
    return ExpandTags(Text(), OnHttpEntry, fallback, TagBytes);
  }

 private:
  std::string text_;
  // The fixed text when there is one (its data is then not null).
  std::string_view fixed_;
};

}  // namespace web
