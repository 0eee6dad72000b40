// Expression texts and transfer buffers. The first byte chooses the road:
// even, the rest is a filter or WHERE text that is parsed, type checked
// against a small table, optimised and evaluated on one row; odd, the rest is
// a serialised tree read back as a remote reply would be. Engine errors are
// the expected answer to bad input; anything else (a crash, an overrun, a
// leak of pool tokens) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "engine/expressions/evaluation.h"
#include "engine/expressions/exp_parser.h"
#include "engine/expressions/optimizer.h"
#include "engine/expressions/type_check.h"

namespace {

using namespace ldb;

// Columns N (string), I (integer), F (float), D (date), B (boolean).
class TFuzzRow : public IColumnBinder, public IColumnValueSource {
 public:
  bool BindColumnToken(TExpToken& token) override {
    static const struct {
      const char* name;
      std::uint8_t type;
      std::int32_t size;
    } columns[] = {{"N", kFieldString, 21}, {"I", kFieldInteger, 4}, {"F", kFieldFloat, 8},
                   {"D", kFieldDate, 4},    {"B", kFieldBoolean, 2}};
    for (std::uint16_t i = 0; i < 5; ++i) {
      if (token.Name != columns[i].name) continue;
      token.FieldNumber = i + 1;
      token.DataType = columns[i].type;
      token.Size = columns[i].size;
      return true;
    }
    return false;
  }
  void FetchColumnValue(const std::uint8_t*, TExpToken& token) override {
    std::memset(token.Value(), 0, token.ValueCapacity);
    token.IsNull = false;
    switch (token.FieldNumber) {
      case 1:
        std::memcpy(token.Value(), "abc*", 5);
        token.Size = 5;
        break;
      case 2:
        token.SetInt32(-7);
        break;
      case 3:
        token.SetDouble(2.5);
        break;
      case 4:
        token.SetInt32(731582);
        break;
      default:
        token.SetWord(1);
        break;
    }
  }
};

void RunText(const std::string& text) {
  TFuzzRow row;
  TExpressionParser parser;
  parser.ErrorCode = LDB_INVALIDFILTER;
  parser.ContextText = "filter expression";
  parser.SetText(text);
  parser.NextToken();
  TExpTree tree = parser.ParseExpression(pfExtended | pfAggregates);
  TTypeCheckContext context;
  context.ErrorCode = LDB_INVALIDFILTER;
  context.Binder = &row;
  CheckExpressionTypes(context, *tree, nullptr, true);
  (void)EvaluateExpression(*tree, nullptr, &row, 0, 0);
  if (tree->DataType == kFieldBoolean) {
    TExpTree copy = OptimizeConditionTree(*tree, &row, 0, 0, false, false);
    (void)EvaluateExpression(*copy, nullptr, &row, 0, 0);
  }
  std::vector<std::uint8_t> buffer;
  const std::int32_t length = SerializeTree(tree.get(), buffer);
  TExpTree back(DeserializeTree(buffer.data(), length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try {
    if (data[0] % 2 == 0) {
      RunText(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    } else {
      TExpTree tree(DeserializeTree(data + 1, static_cast<std::int32_t>(std::min<size_t>(size - 1, INT32_MAX))));
    }
  } catch (const std::exception&) {
  }
  return 0;
}
