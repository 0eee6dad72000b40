// The functions of the expression language, one descriptor each: its name,
// how its arguments parse, its type rule, its evaluator and whether its name
// is reserved. The parser, the type checker and the evaluator all go by this
// table; adding a scalar function is one descriptor (AddFunction) and its
// evaluator.
//
// Contract:
// - Codes of the built-in functions are those of exp_token.h, which the
//   remote transport's expression frames carry: they never change. A
//   function added at run time takes a code from 128 up (kFirstAddedCode);
//   such codes live only in this process and in the frames of peers of the
//   same build that added the same functions.
// - A reserved name is a function (or constant) wherever it stands, and so
//   cannot name a column without brackets or quotes. Every other function
//   name is a function only when '(' follows it: it stays free as a column
//   name ("Reverse" of `CREATE TABLE v (ID INTEGER, Reverse VARCHAR(10))`).
// - Every row has a code of its own below 128 and a name of its own: the
//   table throws std::logic_error with FunctionRowsFault's text when it is
//   first used otherwise.
// - Names compare without ASCII case. The table may be added to from any
//   thread; lookups take no lock once a function is in (descriptors are
//   never removed or moved).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expressions/exp_token.h"

namespace ldb {

// How a function's arguments parse after its '('.
enum class TArgumentForm : std::uint8_t {
  aggregate,      // SUM(expression): one additive expression, aggregates only where allowed
  list,           // f(a, b, ...): one or more additive expressions, comma-separated
  one,            // f(a)
  substring,      // SUBSTRING(a FROM b [FOR c])
  replace,        // REPLACE(a WITH b IN c)
  inText,         // POS(a IN b), OCCURS(a IN b)
  cast,           // CAST(a AS type)
  trim,           // TRIM(LEADING|TRAILING|BOTH a FROM b)
  extract,        // EXTRACT(part FROM a)
  round,          // ROUND(a [TO places])
  ifThenElse,     // IF(c THEN a ELSE b), IFNULL(a, b, c)
  textInColumn,   // TEXTSEARCH(words IN column)
  tableName,      // LASTAUTOINC(table)
};

// Which part of the type checker types the function.
enum class TTypeRule : std::uint8_t { aggregate, text, castOrExtract, other, own };

// A function's own type rule: called with every argument checked and
// typed; sets the node's result type, size and scale. An empty answer
// accepts; otherwise it is the error message.
using TFunctionTypeRule = std::string (*)(TExpToken& node);
// A function's own evaluator: `result` starts as a copy of the node (its
// type, size and scale set by the type rule); `arguments` are the
// arguments' values, in order.
using TFunctionEvaluator = void (*)(const TExpToken& node, TExpToken& result,
                                    const std::vector<TExpToken*>& arguments);

struct TFunctionDescriptor {
  std::string Name;  // upper case
  std::uint8_t Code = 0;
  // The last code the form may give (TRIM's three, EXTRACT's nine); 0: Code.
  std::uint8_t LastCode = 0;
  TArgumentForm Form = TArgumentForm::list;
  // The node's data type right after parsing (0: none yet).
  std::uint8_t ParsedType = 0;
  TTypeRule Rule = TTypeRule::own;
  TFunctionTypeRule TypeRule = nullptr;  // Rule own
  TFunctionEvaluator Evaluate = nullptr; // nullptr: the evaluator's own code
  bool Reserved = false;
};

inline constexpr std::uint8_t kFirstAddedCode = 128;

// The descriptor of a name (any case) or of a code; nullptr when none.
const TFunctionDescriptor* FunctionByName(std::string_view name);
const TFunctionDescriptor* FunctionByCode(std::uint8_t code);

// Adds a function with its own type rule and evaluator (Rule own; Code 0
// takes the next free code). Returns its code, or 0 when the name is taken,
// a form other than list or one is asked for, a procedure is missing or no
// code is left.
std::uint8_t AddFunction(const TFunctionDescriptor& descriptor);

// What is wrong with a table's rows (a code used twice or out of range, a
// name used twice); empty when nothing is.
std::string FunctionRowsFault(const std::vector<TFunctionDescriptor>& rows);

}  // namespace ldb
