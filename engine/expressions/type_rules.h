// Type rules of the expression language: which operand types an operator
// accepts, the type, subtype, size and scale of its result, which types CAST
// converts between, and the checks of an SQL data type's arguments.
//
// Type 0 is untyped (a NULL constant, a parameter without a value). The
// evaluator relies on these rules having been applied by the type checker.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/expressions/exp_token.h"
#include "engine/services/engine_errors.h"

namespace ldb {

bool IsNumericType(std::uint8_t type);
bool IsIntegralType(std::uint8_t type);
// A string, or a memo BLOB.
bool IsStringLike(std::uint8_t type, std::uint8_t subType);
bool IsStringOrBlob(std::uint8_t type);

bool UnaryAllowed(std::uint8_t code, std::uint8_t operandType);
std::uint8_t UnaryResultType(std::uint8_t code, std::uint8_t operandType);
std::uint8_t UnaryResultSubtype(std::uint8_t code, std::uint8_t operandType, std::uint8_t operandSubType);

bool OperandTypesCompatible(std::uint8_t code, std::uint8_t leftType, std::uint8_t leftSubType,
                            std::uint8_t rightType, std::uint8_t rightSubType);
std::uint8_t BinaryResultType(std::uint8_t code, std::uint8_t leftType, std::uint8_t rightType);
std::uint8_t BinaryResultSubtype(std::uint8_t code, std::uint8_t leftType, std::uint8_t leftSubType,
                                 std::uint8_t rightType, std::uint8_t rightSubType);
void TypeBinaryNode(TExpToken& node, const TExpToken& left, const TExpToken& right);

bool CastAllowed(std::uint8_t targetType, std::uint8_t sourceType);

// An integer result (a sum, difference, product, negation or aggregate
// total) that its type cannot hold: raised as an SQL error, never wrapped.
// what names the operation ("2147483647 + 1", "SUM").
[[noreturn]] void RaiseNumericOverflow(std::string_view what, std::uint8_t type);

// Checks the length, scale or BLOB-kind arguments in slots 1 and 2 of a CAST
// or column-definition token and sets its Size and Scale (and a BLOB's
// subtype). Errors carry `errorCode`, the names and the message + context.
void CheckDataTypeArgs(TErrorCode errorCode, std::string_view databaseName, std::string_view tableName,
                       std::string_view contextText, TExpToken& token);

// Raises an expression error the way the parser and the type checker do:
// context texts 2 and 3 the names, text 6 the message cut to 255.
[[noreturn]] void RaiseExpressionError(TErrorCode errorCode, std::string_view databaseName,
                                       std::string_view tableName, const std::string& message);

}  // namespace ldb
