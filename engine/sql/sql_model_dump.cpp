/*
 * Turns a parsed statement into plain text: one line per query, written so that two models can be
 * compared as strings. DumpStatement walks the statement's queries in order and DumpQuery writes
 * each one's parts in a fixed sequence, handing every expression to DumpExpression, which recurses
 * through the token tree. A query nested in another is not expanded in place but named by number,
 * so the statement is passed down through all the expression helpers to look that number up.
 * Nothing is kept between calls, and the model is only read.
 */
#include "engine/sql/sql_model_dump.h"
#include "engine/cursor/cursor_fields.h"

namespace ldb {

namespace {

const char* OperatorText(const TExpToken& node) {
  switch (node.Code) {
    case opEqual: return "=";
    case opNotEqual: return "<>";
    case opGreater: return ">";
    case opLess: return "<";
    case opGreaterEqual: return ">=";
    case opLessEqual: return "<=";
    case opAnd: return "AND";
    case opOr: return "OR";
    // Addition and concatenation share one code, so the token's own text has to tell them apart.
    case opAdd: return node.Text == "||" ? "||" : "+";
    case opSubtract: return "-";
    case opMultiply: return "*";
    case opDivide: return "/";
    case opNot: return "NOT";
    case opNegate: return "-";
    case opPlusSign: return "+";
    default: return "?op";
  }
}

// Subselects, INSERT sources and unions all go through this reference, which pairs with the "Q0: "
// style labels DumpStatement puts before each query.
std::string QueryRef(const TDataQuery* query, const TStatementQueries& statement) {
  return "Q" + std::to_string(statement.IndexOfQuery(query));
}

// Writes the arguments from index `from` on. IN passes 1 because argument 0 is its left operand,
// already written; functions pass 0. With arguments a, b, c and from = 1 the result is "b, c"; a
// `from` past the end gives an empty string.
std::string Arguments(const TExpToken& node, const TStatementQueries& statement, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < node.Arguments.size(); ++i) {
    if (i > from) out += ", ";
    out += DumpExpression(node.Arguments[i], statement);
  }
  return out;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : "; ") + item;
  return out;
}

// The target type of a CAST, whose argument 0 is the value and arguments 1 and 2 the length and
// scale. Data type 7 with no subtype, length 10 and scale 2 gives "t7(10,2)"; a scale is written
// only along with a length.
std::string TypeText(const TExpToken& token) {
  std::string out = "t" + std::to_string(token.DataType);
  if (token.SubType != 0) out += "/" + std::to_string(token.SubType);
  const TExpToken* length = token.GetArgument(1);
  const TExpToken* scale = token.GetArgument(2);
  if (length != nullptr) out += "(" + length->Text + (scale != nullptr ? "," + scale->Text : "") + ")";
  return out;
}

// Adds the separating space itself, so callers pass the bare word.
void Flag(std::string& out, bool on, const char* text) {
  if (on) out += std::string(" ") + text;
}

}  // namespace

std::string DumpExpression(const TExpToken* node, const TStatementQueries& statement) {
  // Callers pass operands, arguments and conditions without testing them; a missing one shows up
  // here as text instead of being dereferenced.
  if (node == nullptr) return "<none>";
  switch (node->TokenClass) {
    case tcColumn:
      return (node->TableName.empty() ? "" : node->TableName + ".") + node->Name;
    case tcConstant:
      // The parameter test comes first, so a parameter prints as "?" whatever value or null state
      // it holds. The null test precedes the string one, which keeps a null string distinct from
      // ''.
      if (node->IsParameter) return "?";
      if (node->IsNull) return "NULL";
      if (node->DataType == kFieldString) return "'" + std::string(node->ValueText()) + "'";
      return node->Text;
    case tcUnary:
      return std::string(OperatorText(*node)) + (node->Code == opNot ? " " : "") + DumpExpression(node->Left, statement);
    case tcBinary:
      // Parentheses are written round every binary node, so the tree's shape can be read without
      // precedence rules: a + b * c parsed the usual way gives "(a + (b * c))".
      return "(" + DumpExpression(node->Left, statement) + " " + OperatorText(*node) + " " +
             DumpExpression(node->Right, statement) + ")";
    case tcSubSelect:
      return "(SELECT " + QueryRef(dynamic_cast<const TDataQuery*>(node->Query), statement) + ")";
    case tcFunction: {
      std::string name = AsciiUpperCase(node->Text);
      // CAST can't take the general form below, since its later arguments describe a type and are
      // not operands.
      if (node->Code == fnCast)
        return "CAST(" + DumpExpression(node->GetArgument(0), statement) + " AS " + TypeText(*node) + ")";
      return name + "(" + Arguments(*node, statement, 0) + ")";
    }
    case tcPredicate: {
      const std::string left = DumpExpression(node->GetArgument(0), statement);
      switch (node->Code) {
        case prBetween:
        case prNotBetween:
          return "(" + left + (node->Code == prNotBetween ? " NOT" : "") + " BETWEEN " +
                 DumpExpression(node->GetArgument(1), statement) + " AND " +
                 DumpExpression(node->GetArgument(2), statement) + ")";
        case prLike:
        case prNotLike:
          return "(" + left + (node->Code == prNotLike ? " NOT" : "") + " LIKE " +
                 DumpExpression(node->GetArgument(1), statement) + ")";
        // Every remaining predicate code is written as IN. The list's own parentheses are added
        // here, so a subselect as argument 1 comes out doubly wrapped, as in "(x IN ((SELECT
        // Q1)))".
        default:
          return "(" + left + (node->Code == prNotIn || node->Code == prNotInSelect ? " NOT" : "") + " IN (" +
                 Arguments(*node, statement, 1) + "))";
      }
    }
    default:
      return "<" + std::to_string(node->TokenClass) + ">";
  }
}

// Parts that are not set are left out altogether, so a short line means few clauses. The query
// must belong to a statement, as the pointer is dereferenced at once.
std::string DumpQuery(const TDataQuery& q) {
  const TStatementQueries& s = *q.Statement();
  std::string out = StatementKindName(q.Kind());
  Flag(out, q.Parenthesized(), "paren");
  Flag(out, q.SubQuery(), "sub");
  Flag(out, q.UnionBranch(), "branch");
  Flag(out, q.Distinct(), "DISTINCT");
  Flag(out, q.Definition().IfExists, "IF-EXISTS");
  Flag(out, q.Definition().IfNotExists, "IF-NOT-EXISTS");
  if (!q.Columns().empty()) {
    std::vector<std::string> items;
    for (const auto& c : q.Columns()) {
      std::string item = DumpExpression(c->Expression.get(), s);
      // A defaulted name is left out unless the column is computed; a name that was not defaulted
      // is always shown.
      if (!c->Name.empty() && (!c->NameDefaulted || c->Computed)) item += " AS " + c->Name;
      if (c->Aggregate != agNone) item += " agg" + std::to_string(c->Aggregate);
      if (c->Computed) item += " computed";
      items.push_back(item);
    }
    out += " cols{" + Join(items) + "}";
  }
  Flag(out, q.SelectStar(), "star");
  // The same table name field is a SELECT's INTO target but the table acted on for other kinds.
  // For a SELECT the in-memory flag alone is enough to write the part, even with an empty name.
  if (q.Kind() == skSelect && (!q.TableName().empty() || q.InMemory()))
    out += " into{" + std::string(q.InMemory() ? "MEMORY " : "") + q.TableName() + "}";
  else if (!q.TableName().empty())
    out += " table{" + std::string(q.InMemory() ? "MEMORY " : "") + q.TableName() + "}";
  if (!q.IndexName().empty()) out += " index{" + q.IndexName() + "}";
  if (!q.Sources().empty()) {
    std::vector<std::string> items;
    for (const auto& t : q.Sources()) {
      std::string item = std::to_string(t->Number) + ":" + t->DatabaseName + "|" + t->TableName;
      // The alias is shown only where it differs from the table name.
      if (t->Alias != t->TableName) item += " " + t->Alias;
      if (t->InMemory) item += " MEM";
      items.push_back(item);
    }
    out += " from{" + Join(items) + "}";
  }
  Flag(out, q.HasJoins(), "joins");
  for (const auto& j : q.JoinExpressions())
    out += " join" + std::to_string(j->JoinType) + "{" + j->Table->Alias + " ON " +
           DumpExpression(j->Condition.get(), s) + "}";
  // Columns and values are written as two separate lists, each on its own condition, so either can
  // appear without the other.
  if (!q.UpdateFields().empty()) {
    std::vector<std::string> items;
    for (const auto& f : q.UpdateFields())
      items.push_back((f->TableName.empty() ? "" : f->TableName + ".") + f->ColumnName);
    out += " set{" + Join(items) + "}";
  }
  if (!q.UpdateValues().empty()) {
    std::vector<std::string> items;
    for (const auto& v : q.UpdateValues()) items.push_back(DumpExpression(v->Value.get(), s));
    out += " values{" + Join(items) + "}";
  }
  if (q.InsertQuery() != nullptr) out += " select{" + QueryRef(q.InsertQuery(), s) + "}";
  if (q.HasWhere()) out += " where{" + DumpExpression(q.Where().get(), s) + "}";
  if (q.Grouped()) {
    std::vector<std::string> items;
    // A column number of 0 means the item is given by name; any other is a position, written like
    // "#2". ORDER BY below follows the same rule.
    for (const auto& g : q.GroupBy())
      items.push_back(g->ColumnNumber != 0 ? "#" + std::to_string(g->ColumnNumber)
                                           : (g->TableName.empty() ? "" : g->TableName + ".") + g->ColumnName);
    out += " group{" + Join(items) + "}";
  }
  if (q.HasHaving()) out += " having{" + DumpExpression(q.Having().get(), s) + "}";
  if (q.HasOrderBy()) {
    std::vector<std::string> items;
    for (const auto& o : q.OrderBy())
      items.push_back((o->ColumnNumber != 0 ? "#" + std::to_string(o->ColumnNumber)
                                            : (o->TableName.empty() ? "" : o->TableName + ".") + o->ColumnName) +
                      (o->Descending ? " DESC" : ""));
    out += " order{" + Join(items) + "}";
  }
  Flag(out, q.OrderByNoCase(), "NOCASE");
  // Zero is a real limit and is written as "top=0"; only a negative value counts as no TOP.
  if (q.Top() >= 0) out += " top=" + std::to_string(q.Top());
  Flag(out, q.WithLocks(), "LOCKS");
  // The separate "given" flags decide here, not the values, so an option explicitly set to 0 still
  // differs from one left out.
  if (q.LanguageGiven()) out += " lang=" + std::to_string(q.LanguageId());
  if (q.SortGiven()) out += " sort=" + std::to_string(q.SortId());
  if (q.Definition().EncryptedGiven) out += " encrypted=" + std::string(q.Definition().Encrypted ? "yes" : "no");
  Flag(out, q.NoJoinOptimize(), "NOJOINOPTIMIZE");
  Flag(out, q.NoAutoInc(), "NOAUTOINC");
  if (q.CommitIntervalGiven()) out += " interval=" + std::to_string(q.CommitInterval());
  Flag(out, q.CommitFlush(), "FLUSH");
  // Only the next query is named; a longer union is followed from line to line.
  if (q.HasUnion()) out += " union" + std::string(q.UnionAll() ? "-all" : "") + "{" + QueryRef(q.NextUnion(), s) + "}";
  if (!q.Definition().CreateFields.empty()) {
    std::vector<std::string> items;
    for (const auto& f : q.Definition().CreateFields) {
      // At most one prefix is written, tested in this order; a field with none of the three flags
      // gets no prefix.
      std::string item = f->AddItem ? "ADD " : f->RedefineItem ? "REDEFINE " : f->DropItem ? "DROP " : "";
      item += f->Name;
      if (!f->NewName.empty()) item += "->" + f->NewName;
      if (f->TypeGiven) {
        item += " t" + std::to_string(f->Type);
        if (f->Subtype != 0) item += "/" + std::to_string(f->Subtype);
        // Length and scale are written together if either is non-zero: length 20 with scale 0
        // gives "(20,0)".
        if (f->Length != 0 || f->Scale != 0) item += "(" + std::to_string(f->Length) + "," + std::to_string(f->Scale) + ")";
      }
      if (f->Position != 0) item += " at=" + std::to_string(f->Position);
      if (f->DescriptionGiven) item += " desc='" + f->Description + "'";
      if (f->RequiredGiven) item += " required";
      if (f->DefaultGiven) item += " default=" + f->DefaultValue;
      if (f->MinGiven) item += " min=" + f->MinValue;
      if (f->MaxGiven) item += " max=" + f->MaxValue;
      if (f->CharCaseGiven) item += " case=" + std::to_string(f->CharCase);
      items.push_back(item);
    }
    out += " fields{" + Join(items) + "}";
  }
  // Shared by the ordinary indexes and the text index, so both read alike. An unnamed unique index
  // on a and b gives "-(a,b) UNIQUE".
  auto indexText = [](const TCreateIndex& i) {
    std::string item = i.AddItem ? "ADD " : i.RedefineItem ? "REDEFINE " : i.DropItem ? "DROP " : "";
    item += i.Name.empty() ? "-" : i.Name;
    std::string columns;
    for (const std::string& c : i.ColumnNames) columns += (columns.empty() ? "" : ",") + c;
    item += "(" + columns + ")";
    if (i.Unique) item += " UNIQUE";
    if (i.Descending) item += " DESC";
    if (i.NoCase) item += " NOCASE";
    if (i.Compression != icNone) item += " compress=" + std::to_string(i.Compression);
    return item;
  };
  if (!q.Definition().CreateIndexes.empty()) {
    std::vector<std::string> items;
    for (const auto& i : q.Definition().CreateIndexes) items.push_back(indexText(*i));
    out += " indexes{" + Join(items) + "}";
  }
  if (q.Definition().TextIndex) out += " text{" + indexText(*q.Definition().TextIndex) + "}";
  // Tested by flag and not by content, so an empty list that was given still shows as "stop{}".
  if (q.Definition().StopWordsGiven) {
    std::string words;
    for (const std::string& w : q.Definition().StopWords) words += (words.empty() ? "" : ",") + w;
    out += " stop{" + words + "}";
  }
  // One non-empty set is enough to write both, and the bar keeps their places: only include
  // characters gives "chars{|...}".
  if (!CharSetIsEmpty(q.Definition().SpaceChars) || !CharSetIsEmpty(q.Definition().IncludeChars)) {
    auto chars = [](const TCharSet& set) {
      std::string text;
      // The counter is an int because an unsigned char would wrap at 255 and the loop would never
      // end. Members come out in ascending code order.
      for (int c = 0; c < 256; ++c)
        if (CharSetHas(set, static_cast<unsigned char>(c))) text += static_cast<char>(c);
      return text;
    };
    out += " chars{" + chars(q.Definition().SpaceChars) + "|" + chars(q.Definition().IncludeChars) + "}";
  }
  if (q.Definition().DescriptionGiven) out += " desc='" + q.Definition().Description + "'";
  if (q.Definition().BlobBlockSizeGiven) out += " blob=" + std::to_string(q.Definition().BlobBlockSize);
  if (q.Definition().UserMajorGiven) out += " major=" + std::to_string(q.Definition().UserMajorVersion);
  if (q.Definition().UserMinorGiven) out += " minor=" + std::to_string(q.Definition().UserMinorVersion);
  // Here -1 stands for no value, so 0 is written.
  if (q.Definition().LastAutoInc != -1) out += " lastautoinc=" + std::to_string(q.Definition().LastAutoInc);
  Flag(out, q.Definition().NoBackup, "NOBACKUP");
  return out;
}

// Newlines go between queries only: no trailing one, and a statement without queries gives an
// empty string.
std::string DumpStatement(const TStatementQueries& statement) {
  std::string out;
  for (std::size_t i = 0; i < statement.Queries.size(); ++i) {
    if (i > 0) out += "\n";
    out += "Q" + std::to_string(i) + ": " + DumpQuery(*statement.Queries[i]);
  }
  return out;
}

}  // namespace ldb
