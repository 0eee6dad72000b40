// The catalogue writer's rows written into SQLite in one transaction: the
// reference for the differential tests and the benchmark.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "catalogue/catalogue_writer.h"

namespace catalogue {

// Builds a fresh SQLite database from catalogue rows held in memory: tables and indexes first,
// then folders, keywords, and each file followed by its keyword links. Row ids are the zero-based
// vector positions plus one, so references between rows can be computed without asking the
// database. One success flag runs through every step; the first failure skips the remaining work
// but still reaches the clean-up, and only a full run is committed. SQL without parameters goes
// through a helper that prints SQLite's message to stderr and frees it.
inline bool SqliteExec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    sqlite3_free(error);
    return false;
  }
  return true;
}

inline bool WriteCatalogueSqlite(const CatalogueRows& rows, const std::string& file) {
  // An earlier database would make CREATE TABLE fail. A file that does not exist is no error here,
  // but one that cannot be removed throws.
  std::filesystem::remove(file);
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  bool ok = SqliteExec(db, "BEGIN") &&
            SqliteExec(db, "CREATE TABLE KRV_Path(PathID INTEGER PRIMARY KEY, Path TEXT, VolumeName TEXT,"
                     " DriveDisplayName TEXT)") &&
            SqliteExec(db, "CREATE TABLE KRV_Keyw(KeywordID INTEGER PRIMARY KEY, KeywordName TEXT, KeywordGroupID INTEGER)") &&
            SqliteExec(db, "CREATE TABLE KRV_File(FileID INTEGER PRIMARY KEY, Filename TEXT, PathID INTEGER,"
                     " OriginalExtension TEXT, KRVFileType INTEGER, FileDate REAL, FileSize INTEGER,"
                     " StorageMethod INTEGER, KeywordAssigned INTEGER, Description TEXT)") &&
            SqliteExec(db, "CREATE TABLE KRV_Link(FileID INTEGER, KeywordID INTEGER, PRIMARY KEY(FileID, KeywordID))") &&
            SqliteExec(db, "CREATE INDEX ByFilename ON KRV_File(Filename COLLATE NOCASE)") &&
            SqliteExec(db, "CREATE INDEX ByPathID ON KRV_File(PathID)") &&
            SqliteExec(db, "CREATE INDEX ByKeywordID ON KRV_Link(KeywordID)") &&
            SqliteExec(db, "CREATE INDEX ByKeywordName ON KRV_Keyw(KeywordName COLLATE NOCASE)") &&
            SqliteExec(db, "CREATE INDEX ByPath ON KRV_Path(Path COLLATE NOCASE)");
  sqlite3_stmt* path = nullptr;
  sqlite3_stmt* keyword = nullptr;
  sqlite3_stmt* fileRow = nullptr;
  sqlite3_stmt* link = nullptr;
  // Preparing needs the tables to exist already. In the KRV_File insert StorageMethod is a literal
  // 0, so parameter 8 is KeywordAssigned and 9 is Description.
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO KRV_Path(PathID, Path) VALUES(?,?)", -1, &path, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "INSERT INTO KRV_Keyw VALUES(?,?,-1)", -1, &keyword, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "INSERT INTO KRV_File VALUES(?,?,?,?,?,?,?,0,?,?)", -1, &fileRow, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "INSERT INTO KRV_Link VALUES(?,?)", -1, &link, nullptr) == SQLITE_OK;
  for (std::size_t i = 0; ok && i < rows.Folders.size(); ++i) {
    // Folder 0 gets PathID 1; a file with FolderIndex 0 stores 0 + 1 = 1 and so refers to it.
    sqlite3_bind_int(path, 1, int(i + 1));
    sqlite3_bind_text(path, 2, rows.Folders[i].c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(path) == SQLITE_DONE;
    sqlite3_reset(path);
  }
  for (std::size_t i = 0; ok && i < rows.Keywords.size(); ++i) {
    sqlite3_bind_int(keyword, 1, int(i + 1));
    sqlite3_bind_text(keyword, 2, rows.Keywords[i].c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(keyword) == SQLITE_DONE;
    sqlite3_reset(keyword);
  }
  for (std::size_t i = 0; ok && i < rows.Files.size(); ++i) {
    const auto& f = rows.Files[i];
    sqlite3_bind_int(fileRow, 1, int(i + 1));
    sqlite3_bind_text(fileRow, 2, f.Filename.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(fileRow, 3, f.FolderIndex + 1);
    sqlite3_bind_text(fileRow, 4, f.Extension.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(fileRow, 5, f.FileType);
    sqlite3_bind_double(fileRow, 6, f.FileDate);
    sqlite3_bind_int(fileRow, 7, f.FileSize);
    sqlite3_bind_int(fileRow, 8, f.Keywords.empty() ? 0 : 1);
    // Resetting a statement keeps its bindings, so NULL must be bound explicitly or the previous
    // file's description would be stored again.
    if (f.Description.empty()) sqlite3_bind_null(fileRow, 9);
    else sqlite3_bind_text(fileRow, 9, f.Description.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(fileRow) == SQLITE_DONE;
    sqlite3_reset(fileRow);
    for (std::int32_t k : f.Keywords) {
      if (!ok) break;
      sqlite3_bind_int(link, 1, int(i + 1));
      sqlite3_bind_int(link, 2, k + 1);
      // A keyword listed twice for one file breaks the primary key, which fails the whole write.
      ok = sqlite3_step(link) == SQLITE_DONE;
      sqlite3_reset(link);
    }
  }
  // Statements must be finalized before sqlite3_close can succeed; finalizing one that was never
  // prepared (null) does nothing.
  sqlite3_finalize(path);
  sqlite3_finalize(keyword);
  sqlite3_finalize(fileRow);
  sqlite3_finalize(link);
  ok = ok && SqliteExec(db, "COMMIT");
  // Closing with the transaction still open rolls it back, so a failed run leaves no rows.
  sqlite3_close(db);
  return ok;
}

}  // namespace catalogue
