// The parsed form of SQL statements: one TDataQuery per statement, sub-select,
// UNION branch or the SELECT of an INSERT ... SELECT, each holding its clauses
// as small element objects and expression trees.
//
// Ownership:
//   - The statement (TStatementQueries) owns every TDataQuery; a query's
//     links to other queries (InsertQuery, NextUnion, UnionHolder, the
//     sub-select nodes of its trees) are plain references into that list.
//   - A query owns its element lists and its four condition trees; elements
//     own their expression trees. Trees go back to the token pool when freed.
//   - A source table owns its cursor and its join edges, and releases its
//     database when freed. The result cursor is owned by the query's
//     TQueryOutcome unless it is the first source's cursor
//     (SharesSourceCursor).
//   - What one execution changes lives apart from the parsed form: the
//     walk's state in TQueryRun, the result in TQueryOutcome. The work is
//     done by short-lived objects over a query: TSelectBinder
//     (sql_select_binder.h), TJoinPlanner (sql_join_planner.h), TSelectRun
//     with TJoinWalk and TResultBuilder (sql_select_run.h) and
//     TStatementChange (sql_changes.h).
//
// Table references: every table the text names (sources, INTO, the table of
// a definition statement, DROP INDEX, LASTAUTOINC / IDENT_CURRENT) is also
// listed on the statement as a TTableReference, so that the one check of
// where tables may live (CheckTableReferences) sees all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/sql/engine_services.h"
#include "engine/sql/sql_integer_set.h"
#include "engine/sql/sql_join_memo.h"

namespace ldb {

class TDataQuery;
class TSourceTable;
class TStatementQueries;
class TTopRecords;

// Statement kinds.
enum TStatementKind : std::uint8_t {
  skUnknown = 0,
  skSelect = 1,
  skInsert = 2,
  skUpdate = 3,
  skDelete = 4,
  skCreateTable = 5,
  skAlterTable = 6,
  skDropTable = 7,
  skCreateIndex = 8,
  skDropIndex = 9,
  skStartTransaction = 10,
  skRollback = 11,
  skCommit = 12,
};

// The statement's name as messages give it ("UNKNOWN" outside the list).
const char* StatementKindName(std::uint8_t kind);

enum TAggregateKind : std::uint8_t {
  agNone = 0,
  agSum = 1,
  agRunSum = 2,
  agMin = 3,
  agMax = 4,
  agAvg = 5,
  agCount = 6,
};

// The aggregate an aggregate function computes; agNone for any other function.
std::uint8_t AggregateOfFunction(std::uint8_t functionCode);

enum TJoinType : std::uint8_t {
  jtNone = 0,
  jtInner = 1,
  jtLeftOuter = 2,
  jtRightOuter = 3,
};

// Index key compression of CREATE INDEX and PRIMARY KEY.
enum TIndexCompression : std::uint8_t { icNone = 0, icDupByte = 1, icTrailByte = 2, icFull = 3 };

inline constexpr std::uint8_t kNoOrderByIndex = 255;

// A short name: at most kMaxShortName characters.
inline constexpr std::size_t kMaxShortName = 255;
std::string ShortName(std::string_view text);

// One edge of the join tree.
class TJoin {
 public:
  TJoin() = default;
  TJoin(const TJoin&) = delete;
  TJoin& operator=(const TJoin&) = delete;

  TSourceTable* Outer = nullptr;
  std::uint8_t JoinType = jtNone;
  TSourceTable* Inner = nullptr;
  TExpTree Condition;
  // When the edge's join applies, in written order: 2k for the k-th JOIN
  // clause, 2k + 1 for a FROM list neighbour after k clauses,
  // kJoinAfterClauses for a join made from WHERE.
  std::size_t ClauseOrder = 0;
  // Hung above a LEFT join whose missing row its condition may see: the
  // condition stays whole on the edge, where that row's values fail.
  bool Lifted = false;
  static constexpr std::size_t kJoinAfterClauses = static_cast<std::size_t>(-1);
  // Where the last run kept the edge's state (TQueryRun::Edge checks it is
  // this edge's before trusting it): opened for every outer row, an edge
  // finds it without a hash look-up.
  mutable std::size_t RunEdgeHint = 0;
};

class TSourceTable : public ISourceTable {
 public:
  explicit TSourceTable(TDataQuery& query) : Query(&query) {}
  ~TSourceTable() override;
  TSourceTable(const TSourceTable&) = delete;
  TSourceTable& operator=(const TSourceTable&) = delete;

  TDataQuery* Query;
  TDataDirectory* Database = nullptr;
  std::unique_ptr<TDataCursor> CursorObject;
  bool InMemory = false;
  std::int16_t Level = 0;
  std::int16_t Number = 0;
  std::string DatabaseName;
  std::string TableName;
  std::string Alias;
  std::uint16_t RecordSize = 0;
  std::vector<std::uint8_t> RecordBuffer;
  std::vector<std::unique_ptr<TJoin>> Joins;
  bool AtEnd = false;
  // The run finds the table's rows for each outer row by key
  // (TJoinWalk::ActivateKeyProbe): one row, with no next one, or the rows of
  // the key's run of an index that is not unique (KeyRun, owned by the edge).
  bool FoundByKey = false;
  TKeyRun* KeyRun = nullptr;
  TExpTree TableCondition;

  // Opens the table's database and a cursor on it (read-only unless the
  // query is live) and clears the record buffer. describeOnly: the query
  // reads no row of it (TCursorOptions::DescribeOnly).
  void Open(bool readOnly, bool describeOnly = false);
  // Adds a join edge to `inner`, merging into an edge of type 0 or the same
  // type when there is one (sql_statement_model.cpp).
  void AddJoin(std::uint8_t joinType, TExpTree condition, TSourceTable& inner,
               std::size_t clauseOrder = TJoin::kJoinAfterClauses);
  TJoin* FindJoinTo(const TSourceTable& inner) const;

  // ISourceTable
  void ResolveTableName(const std::string& name) override;
  TDataCursor* Cursor() override { return CursorObject.get(); }
  std::int32_t LastRecordID() override;

  void AllocateRecordBuffer();
};

class TJoinExpression {
 public:
  explicit TJoinExpression(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  std::uint8_t JoinType = jtInner;
  TSourceTable* Table = nullptr;
  TExpTree Condition;
};

class TResultField {
 public:
  explicit TResultField(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  TSourceTable* Table = nullptr;
  const std::string& ColumnName() const { return columnName_; }
  // Also names the result column while it has no name, unless it is "*".
  void SetColumnName(const std::string& name);
  std::int16_t FieldNumber = 0;
  std::string TableName;
  std::uint8_t SourceType = 0;
  std::uint8_t SourceSubtype = 0;
  std::uint8_t SourceSize = 0;
  std::uint8_t SourceScale = 0;
  std::string Name;
  bool NameDefaulted = true;
  std::int16_t ResultFieldNumber = 0;
  std::uint8_t ResultType = 0;
  std::uint8_t ResultSubtype = 0;
  std::uint8_t ResultSize = 0;
  std::uint8_t ResultScale = 0;
  bool Computed = false;
  std::uint8_t Aggregate = agNone;
  std::int16_t CountFieldNumber = 0;
  bool CountStar = false;
  std::string ExpressionText;
  TExpTree Expression;

 private:
  std::string columnName_;
};

class TUpdateField {
 public:
  explicit TUpdateField(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  TSourceTable* Table = nullptr;
  std::string ColumnName;
  std::int16_t FieldNumber = 0;
  std::string TableName;
  std::uint8_t Type = 0;
  std::uint8_t Subtype = 0;
  std::uint8_t Size = 0;
  std::uint8_t Scale = 0;
  std::string ColumnText;
  TExpTree Column;
};

class TUpdateValue {
 public:
  explicit TUpdateValue(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  std::string ValueText;
  TExpTree Value;
};

// One column of CREATE TABLE, or one ADD / REDEFINE / DROP item of ALTER TABLE.
class TCreateField {
 public:
  explicit TCreateField(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  std::string Name;
  std::string NewName;
  std::int16_t FieldNumber = 0;
  std::uint8_t Type = 0;
  std::uint8_t Subtype = 0;
  std::uint8_t Length = 0;
  std::uint8_t Scale = 0;
  std::string Description;
  bool DescriptionGiven = false;
  bool Required = false;
  bool RequiredGiven = false;
  std::uint8_t CharCase = 0;
  bool CharCaseGiven = false;
  std::string MinValue;
  bool MinGiven = false;
  std::string MaxValue;
  bool MaxGiven = false;
  std::string DefaultValue;
  bool DefaultGiven = false;
  bool AddItem = false;
  bool RedefineItem = false;
  bool DropItem = false;
  std::int16_t Position = 0;
  std::string DefinitionText;
  // The column token with its data type; a renaming REDEFINE chains the new
  // name's token through Left.
  TExpTree Definition;
  // Whether a data type was written (REDEFINE may leave it out).
  bool TypeGiven = false;

  // Copies name, type, subtype, length and scale from Definition.
  void FillDescriptor(std::int16_t fieldNumber);
};

class TCreateIndex {
 public:
  explicit TCreateIndex(TDataQuery& query) : Query(&query) {}
  ~TCreateIndex();
  TCreateIndex(const TCreateIndex&) = delete;
  TCreateIndex& operator=(const TCreateIndex&) = delete;

  TDataQuery* Query;
  std::string Name;
  std::vector<std::string> ColumnNames;
  bool Descending = false;
  bool Unique = false;
  bool NoCase = false;
  std::uint8_t Compression = icNone;
  bool AddItem = false;
  bool RedefineItem = false;
  bool DropItem = false;
  std::string ColumnText;
  // The column tokens, chained through Left; owned.
  TExpToken* ColumnTokens = nullptr;

  void AppendColumnToken(TExpTree token);
  void CollectColumnNames();
};

class TOrderByField {
 public:
  explicit TOrderByField(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  std::string ColumnName;
  std::string TableName;
  std::int16_t ColumnNumber = 0;
  bool Descending = false;
};

class TGroupByField {
 public:
  explicit TGroupByField(TDataQuery& query) : Query(&query) {}
  TDataQuery* Query;
  std::string ColumnName;
  std::string TableName;
  std::int16_t ColumnNumber = 0;
};

// What CREATE TABLE, ALTER TABLE and CREATE INDEX say of the table beyond
// its name: its columns and indexes (with the full-text index) and its
// options, each with whether it was written.
struct TDefinitionClauses {
  std::vector<std::unique_ptr<TCreateField>> CreateFields;
  std::vector<std::unique_ptr<TCreateIndex>> CreateIndexes;
  std::unique_ptr<TCreateIndex> TextIndex;
  bool Encrypted = false;
  bool EncryptedGiven = false;
  std::string Password;
  std::int16_t BlobBlockSize = 512;
  bool BlobBlockSizeGiven = false;
  std::string Description;
  bool DescriptionGiven = false;
  std::int16_t UserMajorVersion = 1;
  bool UserMajorGiven = false;
  std::int16_t UserMinorVersion = 0;
  bool UserMinorGiven = false;
  std::int32_t LastAutoInc = -1;
  bool NoBackup = false;
  bool IfExists = false;
  bool IfNotExists = false;
  std::vector<std::string> StopWords;
  bool StopWordsGiven = false;
  TCharSet SpaceChars{};
  TCharSet IncludeChars{};

  // Every option back to its default; the column and index lists stay.
  void ResetOptions();
};

// What executing a query leaves: its result table and cursor, the rows it
// gave or changed and how long it took.
struct TQueryOutcome {
  // The database the result table (or a definition statement's table) lies in.
  TDataDirectory* ResultDatabase = nullptr;
  // The result cursor: the first source's cursor for a live result, else
  // OwnedResultCursor once execution has made the result table.
  TDataCursor* ResultCursorObject = nullptr;
  std::unique_ptr<TDataCursor> OwnedResultCursor;
  // The claim on a temporary result table's name ("" for a named table).
  std::string TempTableClaim;
  bool TempTableInMemory = false;
  // The result table as created, not yet filled: the first execution need
  // not empty it.
  bool ResultTableUntouched = false;
  bool Executed = false;
  double ExecutionTime = 0;
  std::int32_t RowCount = 0;
  // A SELECT's rows before its row limit cut them, -1 when the run did not
  // see them all (it stopped at the limit).
  std::int64_t RowsBeforeLimit = -1;
};

// What one run of a query changes while it walks the joined rows: the
// filters it put on cursors, the WHERE conjuncts left to test on each
// joined row, the record it fills and the state of a grouping fold. Each
// execution starts from a fresh one, so running a query leaves its parsed
// form as it was.
struct TQueryRun {
  // The filter an edge keeps on its inner table's cursor (it goes with the
  // inner cursor), holding the edge condition with the outer row's values
  // bound in.
  struct TEdge {
    const TJoin* Join = nullptr;
    std::uint64_t Filter = 0;
    // A comparison of an inner column with the outer side, whose value the
    // next outer row writes into the bound condition in place.
    struct TSlot {
      TExpToken* Comparison = nullptr;
      TExpToken* Column = nullptr;
      TExpToken* Constant = nullptr;
      TExpTree Outer;
    };
    std::vector<TSlot> Slots;
    // The bound condition takes the next values in place: its only outer
    // values sit in the slots, and each bound value has a key of its column.
    bool Rebindable = false;
    // The tables besides the inner one that the condition reads.
    std::vector<TSourceTable*> OuterTables;
    // An edge whose condition is the equality of an inner integer column
    // with the outer side, where a unique index of that column alone finds
    // the one partner: the inner cursor goes over to that index for the run
    // and each outer row looks its key up, with no filter to re-make. With
    // Walks, an index that is not unique and leads with the column gives
    // each outer row the run of its key's entries (Rows).
    struct TKeyProbe {
      bool Decided = false;
      bool Active = false;
      bool Walks = false;
      TKeyRun Rows;
      const TExpToken* Column = nullptr;
      const TExpToken* Outer = nullptr;
      // The table of an outer side that is a bare column of the inner
      // column's type, whose stored value is the key's value.
      TSourceTable* OuterColumnTable = nullptr;
      std::vector<TSourceTable*> OuterTables;
      std::uint8_t SavedSlot = 0;
      // A record image carrying the looked-up value.
      std::vector<std::uint8_t> Image;
      // Where the outer side is an integer column of an outer table, or such
      // a column plus or minus an integer constant: the key is worked out
      // from the column's stored bytes straight into the image (CopySize 0:
      // through the evaluator and the fields' writing). Each place starts
      // with a presence byte unless its flag says not.
      TSourceTable* CopyTable = nullptr;
      std::size_t CopySize = 0;
      std::size_t CopyFrom = 0;
      std::size_t CopyTo = 0;
      std::uint8_t FromType = 0;
      std::uint8_t ToType = 0;
      std::uint8_t SumType = 0;
      std::int64_t Added = 0;
      bool FromHasPresence = false;
      bool ToHasPresence = false;
      // The two columns store the value alike and nothing is added: the
      // bytes are copied as they stand.
      bool SameForm = false;
      // A key of several columns in the index's order, each fixed by one
      // equality of the edge or of the inner table's own condition (Column
      // and Outer then unused).
      struct TPart {
        const TExpToken* Column = nullptr;
        const TExpToken* Outer = nullptr;
        TSourceTable* OuterColumnTable = nullptr;
      };
      std::vector<TPart> Parts;
      // Every field of the inner table is a key column, or the statement
      // reads no other: a key the index holds is all of the row there is
      // to read, and no record is read.
      bool KeyOnly = false;
      // The inner table's own condition is the key's equalities alone.
      bool OwnConditionInKey = false;
      // The index leaf the last probe ended in: the next key, where keys
      // ascend a little above it, is looked for there first. After a few
      // probes that found their key elsewhere, FromRoot probes descend from
      // the root without looking.
      std::int32_t Leaf = 0;
      std::uint32_t NearMisses = 0;
      std::uint32_t FromRoot = 0;
      // A part's literal value, worked out at the first probe and kept
      // for the run (one per part; empty where the value comes from a row).
      std::vector<TExpTokenPtr> Fixed;
      // The run holds the inner table's read lock (taken by the probe, given
      // back now and then for writers): under it a key the index lacks is
      // known missing at the first look, with no lock taken for it.
      bool HeldLock = false;
      std::uint32_t ProbesUnderLock = 0;
      // The rows found so far by key (none where the run keeps none),
      // shared by the edges into the same table that read it alike.
      std::shared_ptr<TJoinMemo> Memo;
    } Probe;
  };
  std::vector<std::unique_ptr<TEdge>> Edges;
  // Each edge opened for every outer row finds its state at once: a long
  // chain has many.
  std::unordered_map<const TJoin*, std::size_t> EdgeOf;
  TEdge& Edge(const TJoin& join);
  // The memos of the edges whose inner cursors carry no filter of their
  // own, one per table and index (sql_join_walk.cpp, ShareJoinMemo).
  struct TSharedMemo {
    const void* Table = nullptr;
    int Slot = 0;
    bool KeyOnly = false;
    std::shared_ptr<TJoinMemo> Memo;
  };
  std::vector<TSharedMemo> SharedMemos;
  // Edges may look their partner up by key (a SELECT's run); the inner
  // tables that do are marked FoundByKey.
  bool KeyProbes = false;
  // WHERE conjuncts no cursor filter answers, tested on each joined row.
  TExpTree RowCondition;
  // The integer comparisons among them, tested on the table's row buffer
  // without the evaluator.
  struct TRowTest {
    TSourceTable* Table = nullptr;
    TFilterCallback Test;
  };
  std::vector<TRowTest> RowTests;
  std::vector<std::uint8_t> ResultRecord;
  // The next grouping fold starts a running sum afresh.
  bool FirstFold = false;
  // A WHERE conjunct that names no table failed: no row qualifies.
  bool NoRows = false;
  // The filter an outer row puts on a sub-select's result (0 none yet).
  std::uint64_t SubQueryFilter = 0;
  // A sub-select's result column gathered once, at the first IN test of the
  // outer run, where equality of its values is that of their stored form:
  // each outer value is then looked up instead of filtering the result
  // again (sql_statement_model.cpp).
  struct TValueSet {
    bool Decided = false;
    bool Usable = false;
    // The result column as the filter road reads it: outer values are
    // converted to its type.
    TExpTokenPtr Column;
    bool HasNull = false;
    // Integers, dates, times, booleans, and the bits of floats.
    TIntegerSet Numbers;
    std::unordered_set<std::string> Texts;
    // The sub-select's own run gathers its rows' values here instead of
    // writing them (TDataQuery::GathersValuesOnly): the column of `field`
    // of the result's records, a row at a time, then sealed. Its column
    // token stands until the outer query's first look-up replaces it.
    void BeginGathering(TDataCursor& result, int field);
    void Gather(TDataCursor& result, const std::uint8_t* record);
    void EndGathering();
    bool FromRun = false;
    TExpTokenPtr Read;
  } Values;
  // The single source is walked in the order of an index that ORDER BY
  // names: the rows arrive sorted, and a row limit stops the walk.
  bool OrderedByWalk = false;
  // How each result column is filled, worked out at the first joined row:
  // a plain column (or an aggregate's argument) whose stored form the result
  // field takes as it is (Size > 0) is copied byte for byte from the source
  // record; a COUNT's contribution is One (Size bytes) or NULL.
  struct TColumnCopy {
    std::uint16_t From = 0;
    std::uint16_t To = 0;
    std::uint8_t Size = 0;
    bool Text = false;
    bool AutoInc = false;
    bool Count = false;
    std::uint8_t One[8] = {};
  };
  std::vector<TColumnCopy> ColumnCopies;
  // An aggregate-only select of COUNTs and integer SUMs of stored columns,
  // added up as the rows come (TResultBuilder::BeginAddingUp): per column
  // its source value's place, and the count or sum so far (wrapping as
  // the result's type would).
  struct TAddedUp {
    const TSourceTable* Table = nullptr;
    std::uint16_t From = 0;
    std::uint8_t Type = 0;
    bool HasPresence = false;
    bool CountOnly = false;
    bool Present = false;
    std::int64_t Total = 0;
  };
  std::vector<TAddedUp> AddedUp;
};

// How the binder has a SELECT read its rows and give its result: the
// columns added for HAVING, the ORDER BY index, the shortcuts taken, and the
// fields of the live view or of the canned result table.
struct TSelectRoad {
  std::int16_t HiddenColumnCount = 0;
  bool HasComputedBlob = false;
  bool HasBlobColumns = false;
  // ORDER BY names the columns of an index of the one source (OrderByIndex
  // its slot); OrderByComputed: it names a computed column.
  bool OrderByIndexMatched = false;
  std::uint8_t OrderByIndex = kNoOrderByIndex;
  bool OrderByComputed = false;
  // The rows come in ORDER BY's order with no sort.
  bool OrderBySatisfied = false;
  bool CountStarShortcut = false;
  // The answer is known without a row (TOP 0, or a WHERE conjunct of
  // numbers alone that fails): the sources were opened for their
  // descriptions alone and no run reads them.
  bool DescribedSources = false;
  bool SharesSourceCursor = false;
  // A live view's columns: in the order of the index ORDER BY names, cut to
  // the row limit the run finds in force, showing the selected columns
  // alone (empty when they are the table's own fields in order). The table
  // is read where it lies, no result table is made.
  std::vector<TFieldDescriptor> ViewFields;
  // Field descriptors of the canned result table (kept over a new parse).
  std::vector<TFieldDescriptor> ResultFields;
  // Aggregates alone; a live result over the source cursor; a live view of
  // its columns.
  bool AggregateOnly = false;
  bool LiveResult = false;
  bool LiveView = false;
};

// Where a query stands in its statement: a sub-select (the operand of IN or
// not), a UNION branch and its neighbours, the SELECT of an INSERT.
struct TQueryPlace {
  bool SubQuery = false;
  bool InOperand = false;
  bool Parenthesized = false;
  bool InsertSelect = false;
  TDataQuery* InsertQuery = nullptr;
  bool UnionBranch = false;
  bool HasUnion = false;
  bool UnionAll = true;
  TDataQuery* NextUnion = nullptr;
  TDataQuery* UnionHolder = nullptr;
};

// The options a statement writes beside its clauses, each with whether it
// was given where that matters.
struct TQueryOptions {
  bool WithLocks = false;
  bool NoJoinOptimize = false;
  std::uint16_t LanguageId = 0;
  std::int16_t SortId = 0;
  bool LanguageGiven = false;
  bool SortGiven = false;
  bool NoAutoInc = false;
  std::int32_t CommitInterval = 0;
  bool CommitFlush = false;
  bool CommitIntervalGiven = false;
  std::int32_t Top = -1;
  // The result's first rows only their number is wanted of (a page further
  // on): a road that knows them apart may leave them blank, unread.
  std::int32_t RowsOnlyCounted = 0;
};

class TDataQuery : public IDataQuery, public IColumnValueSource {
 public:
  explicit TDataQuery(TStatementQueries& statement);
  ~TDataQuery() override;
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  TStatementQueries* Statement() const { return statement_; }
  bool SubQuery() const { return place_.SubQuery; }
  // The operand of x IN (SELECT ...): nothing else reads its result.
  bool InOperand() const { return place_.InOperand; }
  std::uint8_t Kind() const { return kind_; }
  bool Parenthesized() const { return place_.Parenthesized; }
  bool HasAverage() const { return hasAverage_; }
  bool HasComputedColumns() const { return hasComputedColumns_; }
  bool HasJoins() const { return hasJoins_; }
  bool NoJoinOptimize() const { return options_.NoJoinOptimize; }
  bool HasHaving() const { return hasHaving_; }
  bool HasOrderBy() const { return hasOrderBy_; }
  bool OrderByNoCase() const { return orderByNoCase_; }
  bool AggregateOnly() const { return road_.AggregateOnly; }
  bool HavingGiven() const { return havingGiven_; }
  bool LiveResult() const { return road_.LiveResult; }
  // A live result read through a view of the table's cursor (TSelectRoad::ViewFields).
  bool LiveView() const { return road_.LiveView; }
  bool InMemory() const { return inMemory_; }
  bool InsertSelect() const { return place_.InsertSelect; }
  TDataQuery* InsertQuery() const { return place_.InsertQuery; }
  bool UnionBranch() const { return place_.UnionBranch; }
  bool HasUnion() const { return place_.HasUnion; }
  bool UnionAll() const { return place_.UnionAll; }
  TDataQuery* NextUnion() const { return place_.NextUnion; }
  TDataQuery* UnionHolder() const { return place_.UnionHolder; }
  const std::string& TableName() const { return tableName_; }
  const std::string& IndexName() const { return indexName_; }
  bool WithLocks() const { return options_.WithLocks; }
  std::uint16_t LanguageId() const { return options_.LanguageId; }
  std::int16_t SortId() const { return options_.SortId; }
  bool NoAutoInc() const { return options_.NoAutoInc; }
  std::int32_t CommitInterval() const { return options_.CommitInterval; }
  bool CommitFlush() const { return options_.CommitFlush; }
  bool LanguageGiven() const { return options_.LanguageGiven; }
  bool SortGiven() const { return options_.SortGiven; }
  bool CommitIntervalGiven() const { return options_.CommitIntervalGiven; }
  std::int32_t Top() const { return options_.Top; }
  bool SelectStar() const { return selectStar_; }

  // ---- the parsed clauses (the parser writes them) ----
  // A live result is asked for (SetLiveResultRequested); the binder decides.
  bool Live() const { return live_; }
  // The statement's row limit on the master SELECT, -1 none.
  std::int32_t MaxRowCount() const { return maxRowCount_; }
  // onlyCounted: TQueryOptions::RowsOnlyCounted.
  void SetMaxRowCount(std::int32_t rows, std::int32_t onlyCounted = 0) {
    maxRowCount_ = rows;
    options_.RowsOnlyCounted = onlyCounted;
  }
  bool Distinct() const { return distinct_; }
  // GROUP BY, or aggregates that make one group of every row.
  bool Grouped() const { return grouped_; }
  const std::vector<std::unique_ptr<TSourceTable>>& Sources() const { return sources_; }
  // The tables LASTAUTOINC and IDENT_CURRENT read.
  const std::vector<std::unique_ptr<TSourceTable>>& AutoIncTables() const { return autoIncTables_; }
  const std::vector<std::unique_ptr<TJoinExpression>>& JoinExpressions() const { return joinExpressions_; }
  const std::vector<std::unique_ptr<TResultField>>& Columns() const { return columns_; }
  const std::vector<std::unique_ptr<TUpdateField>>& UpdateFields() const { return updateFields_; }
  const std::vector<std::unique_ptr<TUpdateValue>>& UpdateValues() const { return updateValues_; }
  const std::vector<std::unique_ptr<TOrderByField>>& OrderBy() const { return orderBy_; }
  const std::vector<std::unique_ptr<TGroupByField>>& GroupBy() const { return groupBy_; }
  const TDefinitionClauses& Definition() const { return definition_; }
  const TExpTree& Where() const { return where_; }
  bool HasWhere() const { return static_cast<bool>(where_); }
  const TExpTree& Having() const { return having_; }

  // ---- what the planner makes of the joins and WHERE ----
  // WHERE taken whole (the planner splits it into its conjuncts), and a
  // conjunct put back (ANDed to what WHERE holds).
  TExpTree TakeWhere() { return std::move(where_); }
  void AddToWhere(TExpTree conjunct);
  // The conditions tested on each joined row, ANDed together.
  const TExpTree& JoinRowCondition() const { return joinRowCondition_; }
  bool HasJoinRowCondition() const { return static_cast<bool>(joinRowCondition_); }
  void AddJoinRowCondition(TExpTree condition);
  // The FROM list joins as one chain of tables (no JOIN clauses).
  bool ChainedJoins() const { return chainedJoins_; }
  void MarkChainedJoins() { chainedJoins_ = true; }
  // The planner's order of the sources, each then numbered by its place
  // (Level 1, 2, ...): sorted stably by the levels the planner gave them, or
  // with the source at `from` gone to `to` (the ones between shifting by one
  // place) or (swap) trading places with it.
  void SortSourcesByLevel();
  void MoveSource(std::size_t from, std::size_t to, bool swap);

  // ---- what the binder decides (TSelectBinder fills it) ----
  const TSelectRoad& Road() const { return road_; }
  // An INSERT or UPDATE writes a BLOB column (the data-changing run).
  void MarkBlobColumns() { road_.HasBlobColumns = true; }
  // The data-changing run takes the target columns as written and gives
  // them back with `*` spelled out; it makes an INSERT ... SELECT's values
  // read its select's result.
  void SwapUpdateFields(std::vector<std::unique_ptr<TUpdateField>>& fields) { updateFields_.swap(fields); }
  void SetUpdateValues(std::vector<std::unique_ptr<TUpdateValue>> values) { updateValues_ = std::move(values); }

  // Restores every default before a parse; lists keep their items, except
  // the stop words.
  void Reset();
  TSourceTable* FirstSource() const { return sources_.empty() ? nullptr : sources_.front().get(); }

  // Parses one statement at the parser's current token (sql_parser.cpp).
  // Nothing happens on an executed query.
  void ParseStatement(bool subQuery, bool branch, TDataQuery* holder);

  // IDataQuery: the parse side here; binding and results come with the
  // binder and executor and answer "nothing bound" until then.
  void SetLiveResultRequested(bool requested) override { live_ = requested; }
  void ParseSubQuery(TExpressionParser& parser) override;
  bool BindColumn(TExpToken& token) override;
  bool BindSourceColumn(TExpToken& token) override;
  TDataCursor* ResultCursor() override { return outcome_.ResultCursorObject; }
  std::int32_t ResultRecordCount() override;
  std::int32_t ResultColumnCount() override { return static_cast<std::int32_t>(columns_.size()); }
  void ApplySubQueryFilter(TExpToken& condition) override;
  bool SubSelectHolds(TExpToken& condition) override;
  ISourceTable& CreateFunctionTable() override;
  // The sub-select's values gathered for look-ups by `column` (the token
  // standing for its result column), made at the first call of a run;
  // null where its rows must be filtered instead (sql_statement_model.cpp).
  const TQueryRun::TValueSet* GatheredValues(const TExpToken& column);
  // Whether this sub-select's run may gather its column's values straight
  // into its set, writing no result row: nothing else reads its result.
  bool GathersValuesOnly() const;

  // IColumnValueSource: a bound source column's value from its table's
  // current record; NULL while the table stands past its end.
  void FetchColumnValue(const std::uint8_t* record, TExpToken& valueToken) override;

  // ---- names and columns, for the binder, the parser and the planner ----
  // Opens each source table's database and cursor.
  void OpenSourceTables();
  TSourceTable* FindSourceTable(const std::string& correlationName) const;
  bool FindSourceColumn(const std::string& correlationName, const std::string& columnName, TSourceTable*& table,
                        std::int16_t& fieldNumber) const;
  // The correlation name of the one table `tree` refers to ("" for none);
  // true when it refers to two or more. Binds unbound columns on the way.
  bool ExpressionTable(TExpToken* tree, std::string& correlationName);
  TResultField* FindResultColumn(bool anyColumn, const std::string& columnName, const std::string& correlationName,
                                 std::int16_t& fieldNumber) const;
  // Binds a HAVING column to a result column (aggregates included): its
  // field number, table name and result type.
  bool BindHavingColumn(TExpToken& token) const;
  // Where the canned result table (or the table of a definition statement)
  // lives: database directory ("Memory" in memory) and table name, empty
  // when a temporary name is to be made.
  struct TResultTableLocation {
    std::string DatabaseName;
    std::string TableName;
    bool InMemory = false;
  };
  TResultTableLocation ResultTableLocation() const;

  // ---- run state ----
  // What the current run changes (TJoinWalk, the result building); each
  // execution starts a fresh one.
  TQueryRun& Run() { return run_; }
  // The result of the last execution.
  TQueryOutcome& Outcome() { return outcome_; }
  const TQueryOutcome& Outcome() const { return outcome_; }

  // ---- binding and execution by kind ----
  // Binds the query by kind; a SELECT also gets its result table.
  void Prepare();
  // Runs the query; the Outcome's RowCount and ExecutionTime tell how it went.
  void Execute();
  // Progress of the running statement; the statement's callback may set
  // the abort flag.
  void ReportProgress(int percent, bool& abort);
  int ProgressStep() const;
  // Top and MaxRowCount together: the rows the result may hold, -1 none;
  // onlyCounted, when given, gets the leading rows that may stay blank.
  std::int64_t OutputLimit(std::int64_t* onlyCounted = nullptr) const;
  // Reads a column of a result record (HAVING, INSERT ... SELECT).
  void FetchResultColumn(const std::uint8_t* record, TExpToken& token);
  // Opens the database of the result table or of a definition statement's
  // table and creates its cursor (not opened). Given a temporary result's
  // definition, a table parked with that definition is named in
  // place of a new one: `parked` tells which.
  TDataCursor& CreateResultCursor(const TTableDefinition* reusable = nullptr, bool* parked = nullptr);
  // Types WHERE, the joined-row condition and every edge condition, binding
  // their columns (sub-selects through their first column); each must be a
  // Boolean condition.
  void CheckConditionTypes();

 private:
  // The parser builds the clauses, the binder the road.
  friend class TSqlParser;
  friend class TSelectBinder;
  TStatementQueries* statement_;
  std::uint8_t kind_ = skUnknown;
  bool hasAverage_ = false;
  bool hasComputedColumns_ = false;
  bool hasJoins_ = false;
  bool hasHaving_ = false;
  bool hasOrderBy_ = false;
  bool orderByNoCase_ = false;
  bool havingGiven_ = false;
  bool inMemory_ = false;
  std::string tableName_;
  std::string indexName_;
  bool selectStar_ = false;
  bool live_ = false;
  std::int32_t maxRowCount_ = -1;
  bool distinct_ = false;
  bool grouped_ = false;
  bool chainedJoins_ = false;
  std::vector<std::unique_ptr<TSourceTable>> sources_;
  std::vector<std::unique_ptr<TSourceTable>> autoIncTables_;
  std::vector<std::unique_ptr<TJoinExpression>> joinExpressions_;
  std::vector<std::unique_ptr<TResultField>> columns_;
  std::vector<std::unique_ptr<TUpdateField>> updateFields_;
  std::vector<std::unique_ptr<TUpdateValue>> updateValues_;
  std::vector<std::unique_ptr<TOrderByField>> orderBy_;
  std::vector<std::unique_ptr<TGroupByField>> groupBy_;
  TExpTree where_;
  TExpTree having_;
  TExpTree joinRowCondition_;
  TDefinitionClauses definition_;
  TSelectRoad road_;
  TQueryPlace place_;
  TQueryOptions options_;
  TQueryRun run_;
  TQueryOutcome outcome_;
  void SetDefaults();
};

}  // namespace ldb
