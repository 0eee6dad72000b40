// The built-in formats' facts records, gathered from beside their codecs
// (NAME_facts.h), and their entry into the facts list.
//
// Contract:
// - Facts only: this links no codec code, so lumorafind enters the same
//   records as the programs that decode (RegisterBuiltInFormats enters them
//   into the format registry with their procedures).
// - BuiltInFormatFacts is in lookup order: an extension two records list is
//   found as the earlier one's ("PIX" is Targa's).
// - EnterBuiltInFormatFacts enters every record the facts list lacks, the
//   built-in formats and then the image-format pack's, once per emptying of
//   the list; safe from any thread. The lists of the catalogue
//   (catalogue/thumbnail_naming.h) ask it before they read the facts.
// - Each record has a number of its own: one of the old set's or one of the
//   block from ioFirstNewBuiltInFormat to ioLastNewBuiltInFormat,
//   which AddFormat never hands out. BuiltInFormatFacts throws
//   std::logic_error with BuiltInFormatNumbersFault's text otherwise.
#pragma once

#include <string>
#include <vector>

#include "imaging/io/format_facts.h"

namespace img {

const std::vector<TFormatFacts>& BuiltInFormatFacts();
// What is wrong with the list's numbers; empty when nothing is.
std::string BuiltInFormatNumbersFault(const std::vector<TFormatFacts>& formats);
void EnterBuiltInFormatFacts();

}  // namespace img
