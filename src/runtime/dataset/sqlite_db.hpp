// The one module over the SQLite library: every connection is opened read-only and hardened
// (no URI names, no extension loading, no tokenizer pointers, no attached databases, a
// defensive and untrusted schema), watched by a progress handler that charges the calling
// machine's instruction budget and honours its cancel flag, and limited by an authorizer to
// what the caller allows. The library's types stay in sqlite_db.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::runtime::dataset {

// What the authorizer lets a statement do.
enum class SqlPolicy : uint8_t {
  // Reads of allow-listed tables of "main" and allow-listed functions only.
  Query,
  // Anything but attaching, pragmas, transactions, savepoints and other functions; writes
  // are refused afterwards by the read-only check.
  Adapter,
};

enum class CellType : uint8_t { Null, Integer, Real, Text, Blob };

enum class StepResult : uint8_t { Row, Done, Failed };

class SqliteStatement;

class SqliteDb {
 public:
  struct Impl;
  explicit SqliteDb(std::unique_ptr<Impl> impl);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a database file read-only with the busy time-out of 5000 ms; 15 for a path with a
// NUL byte or a failed open. A path beginning with "file:" names the relative file.
ErrorCode sqlite_open(const std::string& path, std::unique_ptr<SqliteDb>* out);

// Runs one statement that returns no rows of interest; false on any failure.
bool sqlite_exec(SqliteDb& db, const char* sql);

// The ordinary (not virtual) tables of the schema; 15 on failure.
ErrorCode list_schema_tables(SqliteDb& db, std::set<std::string>* out);
// The lower-cased names of every object of the schema; 15 on failure.
ErrorCode list_schema_names(SqliteDb& db, std::set<std::string>* out);
// The built-in functions, less "load_extension" and "sqlite_log"; 15 on failure.
ErrorCode sql_function_allow_set(SqliteDb& db, std::set<std::string>* out);

// Installs the authorizer over the allow-lists (which must outlive it) or removes it.
// `schema_names` tells a statement's own table expressions from the file's objects.
void sqlite_set_policy(SqliteDb& db, SqlPolicy policy, const std::set<std::string>* tables,
                       const std::set<std::string>* functions,
                       const std::set<std::string>* schema_names);
void sqlite_clear_policy(SqliteDb& db);

// Charges statements run from now on to `vm` (null: no watch).
void sqlite_watch(SqliteDb& db, vm::Vm* vm);
// 17 or 19 when the watch interrupted the last statement, else `otherwise`.
ErrorCode sqlite_interrupt_code(SqliteDb& db, ErrorCode otherwise);

class SqliteStatement {
 public:
  struct Impl;
  explicit SqliteStatement(std::unique_ptr<Impl> impl);
  ~SqliteStatement();  // resets and finalises
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool read_only() const;
  int column_count() const;
  // The name of a result column as the library reports it (maybe not UTF-8).
  std::string_view column_name(int i) const;
  int parameter_count() const;

  bool bind_null(int position);
  bool bind_integer(int position, int64_t v);
  bool bind_real(int position, double v);
  bool bind_text(int position, std::string_view v);

  StepResult step();
  CellType cell_type(int i) const;
  int64_t cell_integer(int i) const;
  double cell_real(int i) const;
  std::string_view cell_text(int i) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Prepares exactly one statement: false when the text does not prepare (syntax, the
// authorizer, nothing to run) or when text after it forms another statement.
bool sqlite_prepare_one(SqliteDb& db, std::string_view sql, std::unique_ptr<SqliteStatement>* out);

}  // namespace tuvo::runtime::dataset
