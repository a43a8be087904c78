// The SQLite connection, its hardening, watch and authorizer, and statements.
#include "runtime/dataset/sqlite_db.hpp"

#include <sqlite3.h>

#include <sys/stat.h>

#include <cctype>
#include <mutex>

#include "vm/exec/vm.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::runtime::dataset {

struct SqliteDb::Impl {
  sqlite3* db = nullptr;
  SqlPolicy policy = SqlPolicy::Query;
  const std::set<std::string>* tables = nullptr;
  const std::set<std::string>* functions = nullptr;
  const std::set<std::string>* schema_names = nullptr;  // every object, lower-cased
  vm::Vm* watched = nullptr;
  ErrorCode interrupted = ErrorCode::Ok;
  uint64_t memory_share = 0;  // what this connection adds to SQLite's heap limit while watched
  ~Impl();
};

struct SqliteStatement::Impl {
  sqlite3_stmt* stmt = nullptr;
  ~Impl() {
    if (stmt != nullptr) {
      sqlite3_reset(stmt);
      sqlite3_finalize(stmt);
    }
  }
};

SqliteDb::SqliteDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteDb::~SqliteDb() = default;
SqliteStatement::SqliteStatement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteStatement::~SqliteStatement() = default;

namespace {

constexpr int kBusyTimeoutMs = 5000;
// The progress handler runs every 1,000 SQLite virtual-machine steps and charges one
// instruction per step (N = 1: a step of SQLite's machine costs about what one of ours
// does), so a query that never yields a row ends at the instruction limit as a loop would.
constexpr int kProgressSteps = 1000;
constexpr uint64_t kInstructionsPerProgress = kProgressSteps;

// Every 1,000 steps: the cancel flag interrupts with 19; otherwise the steps are charged to
// the instruction count, and a charge past the limit interrupts with 17, the counter then
// one past the limit as the loop leaves it.
int progress(void* context) {
  auto* impl = static_cast<SqliteDb::Impl*>(context);
  vm::Vm* vm = impl->watched;
  if (vm == nullptr) return 0;
  if (vm->cancel_flag && vm->cancel_flag->is_set()) {
    impl->interrupted = ErrorCode::Cancelled;
    return 1;
  }
  const uint64_t left =
      vm->instructions < vm->instruction_limit ? vm->instruction_limit - vm->instructions : 0;
  if (left < kInstructionsPerProgress) {
    vm->instructions = vm->instruction_limit == UINT64_MAX ? UINT64_MAX : vm->instruction_limit + 1;
    impl->interrupted = ErrorCode::Limit;
    return 1;
  }
  vm->instructions += kInstructionsPerProgress;
  return 0;
}

// SQLite's own memory is bounded by the machines whose statements run: while connections
// are watched, the library's hard (and soft) heap limit is what it used when the latest
// watch began plus each watched machine's remaining memory budget at its watch, so a query
// that would build a value or a table past its machine's budget fails with SQLITE_NOMEM
// (reported as 16) instead of growing the process. The limit is process-wide (the
// library's only heap limit); with no watched connection it is lifted.
std::mutex g_memory_lock;
uint64_t g_memory_shares = 0;  // the sum of the watched connections' shares
uint64_t g_watched = 0;        // watched connections

// Memory a connection may need beyond its machine's budget to run a statement at all: the
// parsed schema, a prepared statement and a few pages.
constexpr uint64_t kSqliteMemoryFloor = uint64_t{4} << 20;

void apply_memory_limit_locked() {
  int64_t limit = 0;
  if (g_watched != 0) {
    const uint64_t in_use = static_cast<uint64_t>(sqlite3_memory_used());
    const uint64_t sum = in_use + kSqliteMemoryFloor + g_memory_shares;
    limit = sum > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(sum);
  }
  sqlite3_hard_heap_limit64(limit);
  sqlite3_soft_heap_limit64(limit);
}

void set_watched(SqliteDb::Impl& impl, vm::Vm* vm) {
  std::lock_guard<std::mutex> guard(g_memory_lock);
  if (impl.watched != nullptr) {
    g_memory_shares -= impl.memory_share;
    g_watched -= 1;
    impl.memory_share = 0;
  }
  impl.watched = vm;
  if (vm != nullptr) {
    impl.memory_share = vm::remaining_budget(*vm);
    g_memory_shares += impl.memory_share;
    g_watched += 1;
  }
  apply_memory_limit_locked();
}

bool allowed_function(const SqliteDb::Impl& impl, const char* name) {
  if (name == nullptr || impl.functions == nullptr) return false;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return impl.functions->count(lower) != 0;
}

int authorize(void* context, int action, const char* a, const char* b, const char* database,
              const char*) {
  const auto* impl = static_cast<const SqliteDb::Impl*>(context);
  if (impl->policy == SqlPolicy::Adapter) {
    switch (action) {
      case SQLITE_ATTACH:
      case SQLITE_DETACH:
      case SQLITE_PRAGMA:
      case SQLITE_TRANSACTION:
      case SQLITE_SAVEPOINT:
        return SQLITE_DENY;
      case SQLITE_FUNCTION:
        return allowed_function(*impl, b) ? SQLITE_OK : SQLITE_DENY;
      default:
        return SQLITE_OK;
    }
  }
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ: {
      const std::string_view db = database == nullptr ? "" : database;
      const bool listed = a != nullptr && impl->tables != nullptr && impl->tables->count(a) != 0;
      if (db == "main") return listed ? SQLITE_OK : SQLITE_DENY;
      // A read of no particular column (count(*), a rowid scan) names no database. With
      // nothing attached or created it is either an allow-listed table of "main" or a
      // common table expression of the statement, whose name is no object of the file.
      const bool whole_row = (b == nullptr || *b == '\0') && db.empty() && a != nullptr;
      if (!whole_row) return SQLITE_DENY;
      if (listed) return SQLITE_OK;
      std::string lower(a);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool file_object = lower.starts_with("sqlite_") ||
                               (impl->schema_names != nullptr && impl->schema_names->count(lower) != 0);
      return file_object ? SQLITE_DENY : SQLITE_OK;
    }
    case SQLITE_FUNCTION:
      return allowed_function(*impl, b) ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

}  // namespace

SqliteDb::Impl::~Impl() {
  if (watched != nullptr) set_watched(*this, nullptr);
  if (db != nullptr) sqlite3_close_v2(db);
}

ErrorCode sqlite_open(const std::string& path, std::unique_ptr<SqliteDb>* out) {
  if (path.find('\0') != std::string::npos) return ErrorCode::Io;
  // The library would read "file:..." as a URI with options of its own.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  // Only a regular file (links followed) is a database: the library's open of a FIFO would
  // wait for a writer, and a device never ends.
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrorCode::Io;
  auto impl = std::make_unique<SqliteDb::Impl>();
  const int rc = sqlite3_open_v2(name.c_str(), &impl->db,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK || impl->db == nullptr) return ErrorCode::Io;
  sqlite3* db = impl->db;
  int ignored = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &ignored) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, &ignored) != SQLITE_OK) {
    return ErrorCode::Io;
  }
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_progress_handler(db, kProgressSteps, &progress, impl.get());
  *out = std::make_unique<SqliteDb>(std::move(impl));
  return ErrorCode::Ok;
}

bool sqlite_exec(SqliteDb& db, const char* sql) {
  return sqlite3_exec(db.impl().db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

namespace {

ErrorCode collect_text_column(SqliteDb& db, const char* sql, int name_column, int flag_column,
                              std::set<std::string>* out) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.impl().db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return ErrorCode::Io;
  }
  SqliteStatement::Impl owner;
  owner.stmt = stmt;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return ErrorCode::Ok;
    if (rc != SQLITE_ROW) return ErrorCode::Io;
    if (flag_column >= 0 && sqlite3_column_int64(stmt, flag_column) != 1) continue;
    const auto* text = sqlite3_column_text(stmt, name_column);
    if (text != nullptr) out->emplace(reinterpret_cast<const char*>(text));
  }
}

}  // namespace

ErrorCode list_schema_tables(SqliteDb& db, std::set<std::string>* out) {
  return collect_text_column(db,
                             "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT "
                             "LIKE 'CREATE VIRTUAL TABLE%'",
                             0, -1, out);
}

ErrorCode list_schema_names(SqliteDb& db, std::set<std::string>* out) {
  return collect_text_column(db, "SELECT lower(name) FROM sqlite_schema", 0, -1, out);
}

ErrorCode sql_function_allow_set(SqliteDb& db, std::set<std::string>* out) {
  // function_list's columns: name, builtin, type, enc, narg, flags.
  if (ErrorCode rc = collect_text_column(db, "PRAGMA function_list", 0, 1, out);
      rc != ErrorCode::Ok) {
    return rc;
  }
  out->erase("load_extension");
  out->erase("sqlite_log");
  return ErrorCode::Ok;
}

void sqlite_set_policy(SqliteDb& db, SqlPolicy policy, const std::set<std::string>* tables,
                       const std::set<std::string>* functions,
                       const std::set<std::string>* schema_names) {
  SqliteDb::Impl& impl = db.impl();
  impl.schema_names = schema_names;
  impl.policy = policy;
  impl.tables = tables;
  impl.functions = functions;
  sqlite3_set_authorizer(impl.db, &authorize, &impl);
}

void sqlite_clear_policy(SqliteDb& db) {
  sqlite3_set_authorizer(db.impl().db, nullptr, nullptr);
  db.impl().tables = nullptr;
  db.impl().functions = nullptr;
}

void sqlite_watch(SqliteDb& db, vm::Vm* vm) {
  set_watched(db.impl(), vm);
  db.impl().interrupted = ErrorCode::Ok;
}

ErrorCode sqlite_interrupt_code(SqliteDb& db, ErrorCode otherwise) {
  if (db.impl().interrupted != ErrorCode::Ok) return db.impl().interrupted;
  // Past the heap limit set above, or a value longer than the library allows.
  const int code = sqlite3_errcode(db.impl().db);
  if (db.impl().watched != nullptr && (code == SQLITE_NOMEM || code == SQLITE_TOOBIG)) {
    return ErrorCode::Oom;
  }
  return otherwise;
}

bool sqlite_prepare_one(SqliteDb& db, std::string_view sql,
                        std::unique_ptr<SqliteStatement>* out) {
  sqlite3* handle = db.impl().db;
  auto impl = std::make_unique<SqliteStatement::Impl>();
  const char* tail = nullptr;
  if (sql.size() > static_cast<size_t>(INT32_MAX)) return false;
  if (sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &impl->stmt, &tail) !=
          SQLITE_OK ||
      impl->stmt == nullptr) {
    return false;
  }
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* next = nullptr;
    const int rc = sqlite3_prepare_v2(handle, tail, static_cast<int>(end - tail), &next, nullptr);
    if (next != nullptr) sqlite3_finalize(next);
    if (rc != SQLITE_OK || next != nullptr) return false;
  }
  *out = std::make_unique<SqliteStatement>(std::move(impl));
  return true;
}

bool SqliteStatement::read_only() const { return sqlite3_stmt_readonly(impl_->stmt) != 0; }
int SqliteStatement::column_count() const { return sqlite3_column_count(impl_->stmt); }
std::string_view SqliteStatement::column_name(int i) const {
  const char* name = sqlite3_column_name(impl_->stmt, i);
  return name == nullptr ? std::string_view() : std::string_view(name);
}
int SqliteStatement::parameter_count() const { return sqlite3_bind_parameter_count(impl_->stmt); }

bool SqliteStatement::bind_null(int p) { return sqlite3_bind_null(impl_->stmt, p) == SQLITE_OK; }
bool SqliteStatement::bind_integer(int p, int64_t v) {
  return sqlite3_bind_int64(impl_->stmt, p, v) == SQLITE_OK;
}
bool SqliteStatement::bind_real(int p, double v) {
  return sqlite3_bind_double(impl_->stmt, p, v) == SQLITE_OK;
}
bool SqliteStatement::bind_text(int p, std::string_view v) {
  return sqlite3_bind_text64(impl_->stmt, p, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
         SQLITE_OK;
}

StepResult SqliteStatement::step() {
  const int rc = sqlite3_step(impl_->stmt);
  if (rc == SQLITE_ROW) return StepResult::Row;
  if (rc == SQLITE_DONE) return StepResult::Done;
  return StepResult::Failed;
}

CellType SqliteStatement::cell_type(int i) const {
  switch (sqlite3_column_type(impl_->stmt, i)) {
    case SQLITE_INTEGER: return CellType::Integer;
    case SQLITE_FLOAT: return CellType::Real;
    case SQLITE_TEXT: return CellType::Text;
    case SQLITE_BLOB: return CellType::Blob;
    default: return CellType::Null;
  }
}
int64_t SqliteStatement::cell_integer(int i) const { return sqlite3_column_int64(impl_->stmt, i); }
double SqliteStatement::cell_real(int i) const { return sqlite3_column_double(impl_->stmt, i); }
std::string_view SqliteStatement::cell_text(int i) const {
  const auto* text = sqlite3_column_text(impl_->stmt, i);
  const int n = sqlite3_column_bytes(impl_->stmt, i);
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text),
                                                                  static_cast<size_t>(n));
}

}  // namespace tuvo::runtime::dataset
