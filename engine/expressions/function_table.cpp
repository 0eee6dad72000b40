/*
 * Keeps the descriptors of the expression functions and finds them by name, scanning the rows, or
 * by code, through an array with one entry per possible code. The table is built and checked on
 * first use; its built-in rows stay fixed from then on. AddFunction fills a new row under the lock
 * and then publishes it with atomic stores, so lookups on other threads need no lock and meet only
 * finished rows.
 */
#include "engine/expressions/function_table.h"

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/services/field_types.h"
#include "engine/services/text_routines.h"

namespace ldb {

namespace {

using F = TArgumentForm;
using R = TTypeRule;

// Makes a row with a reserved name and neither TypeRule nor Evaluate, so typing and evaluation
// fall to the checker's and evaluator's own code.
TFunctionDescriptor BuiltIn(const char* name, std::uint8_t code, F form, R rule, std::uint8_t parsedType = 0,
                            std::uint8_t lastCode = 0) {
  TFunctionDescriptor d;
  d.Name = name;
  d.Code = code;
  d.LastCode = lastCode;
  d.Form = form;
  d.ParsedType = parsedType;
  d.Rule = rule;
  d.Reserved = true;
  return d;
}

// A function with its own type rule and evaluator, its name free for
// columns: the row a new scalar function takes.
[[maybe_unused]] TFunctionDescriptor Own(const char* name, std::uint8_t code, F form, TFunctionTypeRule typeRule,
                                         TFunctionEvaluator evaluate) {
  TFunctionDescriptor d;
  d.Name = name;
  d.Code = code;
  d.Form = form;
  d.Rule = R::own;
  d.TypeRule = typeRule;
  d.Evaluate = evaluate;
  return d;
}

bool SameName(const std::string& upper, std::string_view name) {
  return upper.size() == name.size() && SameTextIgnoringCase(upper, name);
}

struct TFunctionTable {
  // byCode points into this vector, so it must not grow or shrink after the constructor: a
  // reallocation would leave those pointers dangling.
  std::vector<TFunctionDescriptor> builtIn;
  // Added functions: written under the lock, published by the count.
  std::mutex lock;
  // A fixed array, so that a published descriptor never moves. It has 256 - 128 = 128 slots, one
  // for each code an added function can have.
  std::array<TFunctionDescriptor, 256 - kFirstAddedCode> added;
  // Rows below this count are complete; a reader must not touch those at or above it, which
  // AddFunction may be writing.
  std::atomic<std::size_t> addedCount{0};
  std::array<std::atomic<const TFunctionDescriptor*>, 256> byCode{};

  TFunctionTable() {
    builtIn = {
        BuiltIn("SUM", fnSum, F::aggregate, R::aggregate),
        BuiltIn("RUNSUM", fnRunSum, F::aggregate, R::aggregate),
        BuiltIn("AVG", fnAvg, F::aggregate, R::aggregate),
        BuiltIn("MIN", fnMin, F::aggregate, R::aggregate),
        BuiltIn("MAX", fnMax, F::aggregate, R::aggregate),
        BuiltIn("COUNT", fnCount, F::aggregate, R::aggregate),
        BuiltIn("LOWER", fnLower, F::one, R::text, kFieldString),
        BuiltIn("UPPER", fnUpper, F::one, R::text, kFieldString),
        BuiltIn("LENGTH", fnLength, F::one, R::text, kFieldInteger),
        BuiltIn("SUBSTRING", fnSubstring, F::substring, R::text, kFieldString),
        BuiltIn("REPLACE", fnReplace, F::replace, R::text, kFieldString),
        BuiltIn("POS", fnPos, F::inText, R::text, kFieldInteger),
        BuiltIn("OCCURS", fnOccurs, F::inText, R::text, kFieldInteger),
        BuiltIn("CAST", fnCast, F::cast, R::castOrExtract),
        BuiltIn("TRIM", fnTrimLeading, F::trim, R::text, kFieldString, fnTrimBoth),
        BuiltIn("EXTRACT", fnExtractYear, F::extract, R::castOrExtract, kFieldInteger, fnExtractSecond),
        BuiltIn("ABS", fnAbs, F::one, R::other),
        BuiltIn("ROUND", fnRound, F::round, R::other),
        BuiltIn("IF", fnIf, F::ifThenElse, R::other),
        BuiltIn("IFNULL", fnIfNull, F::ifThenElse, R::other),
        BuiltIn("COALESCE", fnCoalesce, F::list, R::other),
        BuiltIn("TEXTSEARCH", fnTextSearch, F::textInColumn, R::other, kFieldBoolean),
        BuiltIn("TEXTOCCURS", fnTextOccurs, F::textInColumn, R::other, kFieldWord),
        BuiltIn("LASTAUTOINC", fnLastAutoInc, F::tableName, R::other, kFieldInteger),
        BuiltIn("IDENT_CURRENT", fnIdentCurrent, F::tableName, R::other, kFieldInteger),
        // New scalar functions: Own("NAME", fnNAME, F::one or F::list, type rule, evaluator),
        // fnNAME the code after the last of exp_token.h's list (the remote transport carries
        // it; never renumbered or reused). Codes from 128 up are AddFunction's, at run time.
        // A second row with a used code or name stops the program at its first expression.
    };
    // A second row of one code or name would answer as the other one.
    const std::string fault = FunctionRowsFault(builtIn);
    if (!fault.empty()) throw std::logic_error(fault);
    for (const TFunctionDescriptor& d : builtIn) {
      const std::uint8_t last = d.LastCode != 0 ? d.LastCode : d.Code;
      // A form with several codes enters each of them: all codes from fnTrimLeading to fnTrimBoth
      // lead to the one TRIM row. Relaxed stores are enough here, because other threads get the
      // table only after its static initialization has finished.
      for (unsigned code = d.Code; code <= last; ++code) byCode[code].store(&d, std::memory_order_relaxed);
    }
  }
};

TFunctionTable& Table() {
  // Initialization of a local static is thread-safe. If the constructor throws, the table stays
  // unbuilt and the next use tries, and throws, again.
  static TFunctionTable table;
  return table;
}

}  // namespace

// Returns the first fault met, going through the rows in order. With one row on codes 5 to 7 and a
// later one on 6, the later row is reported as having code 6.
std::string FunctionRowsFault(const std::vector<TFunctionDescriptor>& rows) {
  std::array<const TFunctionDescriptor*, 256> owner{};
  for (const TFunctionDescriptor& d : rows) {
    const unsigned last = d.LastCode != 0 ? d.LastCode : d.Code;
    // The whole range must lie within 1 to 127, so that built-in codes cannot run into those given
    // out by AddFunction.
    if (d.Code == 0 || last >= kFirstAddedCode || last < d.Code)
      return d.Name + " has code " + std::to_string(d.Code) + ", outside 1 to " + std::to_string(kFirstAddedCode - 1);
    for (unsigned code = d.Code; code <= last; ++code) {
      if (owner[code] != nullptr) return d.Name + " has code " + std::to_string(code) + ", which " + owner[code]->Name + " has";
      owner[code] = &d;
    }
    for (const TFunctionDescriptor& other : rows)
      if (&other != &d && SameName(other.Name, d.Name)) return "two rows are named " + d.Name;
  }
  return {};
}

const TFunctionDescriptor* FunctionByName(std::string_view name) {
  TFunctionTable& table = Table();
  for (const TFunctionDescriptor& d : table.builtIn)
    if (SameName(d.Name, name)) return &d;
  // Pairs with the release store at the end of AddFunction: whoever sees the new count also sees
  // the finished rows below it.
  const std::size_t added = table.addedCount.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < added; ++i)
    if (SameName(table.added[i].Name, name)) return &table.added[i];
  return nullptr;
}

const TFunctionDescriptor* FunctionByCode(std::uint8_t code) {
  return Table().byCode[code].load(std::memory_order_acquire);
}

std::uint8_t AddFunction(const TFunctionDescriptor& descriptor) {
  if (descriptor.Name.empty() || descriptor.TypeRule == nullptr || descriptor.Evaluate == nullptr) return 0;
  if (descriptor.Form != F::list && descriptor.Form != F::one) return 0;
  TFunctionTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  // Asked while holding the lock, so two threads adding the same name cannot both pass.
  // FunctionByName takes no lock itself, so this does not deadlock.
  if (FunctionByName(descriptor.Name) != nullptr) return 0;
  std::uint8_t code = descriptor.Code;
  if (code == 0) {
    // Takes the lowest free code: 128 for the first function added, 129 for the next unless a
    // caller has claimed it explicitly.
    for (unsigned free = kFirstAddedCode; free < 256 && code == 0; ++free)
      if (table.byCode[free].load(std::memory_order_relaxed) == nullptr) code = std::uint8_t(free);
  }
  // Also catches a search that found nothing, since code is then still 0.
  if (code < kFirstAddedCode || table.byCode[code].load(std::memory_order_relaxed) != nullptr) return 0;
  const std::size_t slot = table.addedCount.load(std::memory_order_relaxed);
  if (slot >= table.added.size()) return 0;
  // This slot lies at the count, beyond what readers scan, so it can be filled without their
  // seeing a half-written row.
  TFunctionDescriptor& stored = table.added[slot];
  stored = descriptor;
  stored.Name = AsciiUpperCase(descriptor.Name);
  stored.Code = code;
  stored.LastCode = 0;
  stored.Rule = R::own;
  // Published only after the row is complete, because FunctionByCode may pick up the pointer at
  // once. Storing it before filling the row would expose unfinished fields.
  table.byCode[code].store(&stored, std::memory_order_release);
  table.addedCount.store(slot + 1, std::memory_order_release);
  return code;
}

}  // namespace ldb
