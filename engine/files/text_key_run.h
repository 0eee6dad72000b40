// The keys of a full-text index gathered for a sorted build. A text index
// holds few distinct words, each under many records: a key is its word part
// (every byte before the record ID), kept once per distinct word, and per key
// only the word's number, the record-ID bytes and the link. Twelve bytes a
// key instead of a whole key with its link and the sort's pointer, so the
// keys of a large table fit the build memory in one part, and the sort moves
// small fixed-width entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/files/btree.h"

namespace ldb {

class TTextKeyRun final : public TBulkKeys {
 public:
  // Keys of keySize bytes that end in a four-byte record ID.
  static constexpr std::size_t kTailSize = 4;
  explicit TTextKeyRun(std::size_t keySize);

  std::size_t KeySize() const { return keySize_; }
  void Reserve(std::size_t keys);
  void Add(const std::uint8_t* key, std::int32_t link);
  // What one spelling of a word in one field gives: the number of its key's
  // word part, and whether it is a stop word. Kept for the run, so that each
  // spelling is made a key and looked up once, not once per record.
  struct TWordForm {
    std::uint32_t Word;
    bool Stop;
  };
  const TWordForm* FindForm(std::string_view form) const;
  // Keeps form with the word part of key.
  const TWordForm& KeepForm(std::string_view form, const std::uint8_t* key, bool stop);
  // A key whose word part is known: tail holds its record-ID bytes.
  void AddWord(std::uint32_t word, std::uint32_t tail, std::int32_t link) { entries_.push_back({word, tail, link}); }

  // The first count keys stay (the keys of an append that did not stand go).
  void Truncate(std::size_t count);
  // Every key goes; the words stay known.
  void Clear();
  // The memory the keys take now and at their sort.
  std::int64_t MemoryBytes() const;
  // The memory one more key takes.
  static constexpr std::int64_t kBytesPerKey = 24;

  // Puts the keys in the index's order: compareWords orders two word parts
  // (nonzero when they differ in that order), the record IDs follow as
  // bytes, and equal keys keep the order they were added in.
  void Sort(const std::function<int(const std::uint8_t*, const std::uint8_t*)>& compareWords);

  std::size_t Count() const override { return entries_.size(); }
  // Key i in the current order (sorted after Sort), made in one of two
  // buffers: it stays whole until the next call but one.
  const std::uint8_t* Key(std::size_t i) override;
  std::int32_t Link(std::size_t i) const override { return entries_[i].Link; }

 private:
  struct TEntry {
    std::uint32_t Word;
    std::uint32_t Tail;  // the record-ID bytes, big-endian
    std::int32_t Link;
  };
  std::uint32_t WordOf(const std::uint8_t* key);
  void GrowTable();
  const std::uint8_t* WordAt(std::uint32_t word) const { return words_.data() + std::size_t(word) * wordSize_; }

  std::size_t keySize_;
  std::size_t wordSize_;
  std::vector<TEntry> entries_;
  std::vector<std::uint8_t> words_;  // the distinct word parts, wordSize_ bytes each
  std::vector<std::uint64_t> wordHashes_;
  std::vector<std::uint32_t> table_;  // open addressing: word number + 1, 0 free
  struct TFormHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view form) const { return std::hash<std::string_view>{}(form); }
  };
  std::unordered_map<std::string, TWordForm, TFormHash, std::equal_to<>> forms_;
  std::vector<std::uint8_t> made_;  // two key buffers for Key
  std::size_t madeTurn_ = 0;
};

}  // namespace ldb
