/*
 * Drives the dataset_sqlite host call against a small database and checks the rows, the evidence,
 * the digests, the error codes and the limits on steps, memory and file types. SetUp makes t.db
 * through the sqlite3 shell, query packs path, SQL, parameters and column declarations into the
 * call's four arguments, and the result lands in a slot that the tests take apart with entry,
 * keys_of and json_of. Some tests change the database or the machine's limits between calls, so
 * the order of statements inside a test matters.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures/peak_resident.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "runtime/dataset/dataset_fixture.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::runtime::testing_dataset::sqlite_query_test {
namespace {

// Builds a database file with the sqlite3 shell, the statements given on its input.
void make_db(const std::string& path, const std::string& sql) {
  const std::string command = "sqlite3 '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  ::fputs(sql.c_str(), pipe);
  // pclose waits for the shell to exit, so the database is written before the test goes on. A
  // failed ASSERT here returns from make_db only, not from the test that called it.
  ASSERT_EQ(::pclose(pipe), 0);
}

// Hashes the file's whole content. A file that cannot be read gives an empty string, so callers
// get a plain value to compare before and after their queries.
std::string file_digest(const std::string& path) {
  auto bytes = platform::read_text_file(path);
  return bytes ? platform::sha256_hex(*bytes) : "";
}

struct SqliteQuery : DatasetFixture {
  std::string db;
  void SetUp() override {
    DatasetFixture::SetUp();
    db = dir + "/t.db";
    // The columns n, b, s and info have no declared type, so SQLite keeps each value as it was
    // inserted: n is the integer 1 in row a and the real 2.5 in row b. Row a also carries the NULL
    // that the nullable kinds are tested with.
    make_db(db,
            "CREATE TABLE t(id TEXT, n, b, s, info);"
            "INSERT INTO t VALUES('a', 1, 0, NULL, NULL);"
            "INSERT INTO t VALUES('b', 2.5, 1, 'x', NULL);");
  }
  // Builds one column declaration, a map with exactly the entries name and kind. The kind is not
  // checked here, so a test can pass a word that the host call must refuse. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  Slot column(std::string_view name, std::string_view kind) {
    auto map = vm::new_map(machine->heap, 2);
    EXPECT_TRUE(map.has_value());
    EXPECT_EQ(vm::map_insert(*map, "name", str(name), true), ErrorCode::Ok);
    EXPECT_EQ(vm::map_insert(*map, "kind", str(kind), true), ErrorCode::Ok);
    return vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map)));
  }
  Slot id_only() { return array({column("id", "string")}); }
  // Returns the call's error code and leaves its result in out. An empty path selects the
  // fixture's own database. The SQL travels with its length, so a std::string holding a NUL byte
  // reaches the call whole.
  ErrorCode query(std::string_view sql, Slot params, Slot columns, Slot& out,
                  std::string path = "") {
    return call(HostCall::dataset_sqlite,
                {str(path.empty() ? db : path), str(sql), std::move(params), std::move(columns)},
                out);
  }
};

TEST_F(SqliteQuery, RowsEvidenceAndDigests) {
  Slot out;
  ASSERT_EQ(query("SELECT id FROM t", array({}), id_only(), out), ErrorCode::Ok);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"rows", "source_revision", "evidence"}));
  EXPECT_EQ(json_of(*entry(out, "rows")), "[{\"id\":\"a\"},{\"id\":\"b\"}]");
  // This pointer, and items below it, point into out. They are good only until the next query
  // writes to out, so every check on the evidence comes before that.
  const Slot* evidence = entry(out, "evidence");
  auto& items = evidence->value.get<vm::Variant::Array>()->object.slots();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(keys_of(items[0]), (std::vector<std::string>{"path", "sql_digest", "parameter_digest",
                                                         "source_revision", "row_id",
                                                         "column_types"}));
  EXPECT_EQ(json_of(*entry(items[0], "row_id")), "\"a\"");
  EXPECT_EQ(json_of(*entry(items[1], "row_id")), "\"b\"");
  EXPECT_EQ(json_of(*entry(items[0], "column_types")), "[\"string\"]");
  EXPECT_EQ(json_of(*entry(items[0], "path")), "\"" + db + "\"");
  // The expected digests are literals, not values computed here, so a change in what is hashed or
  // how it is encoded shows up as a failure.
  EXPECT_EQ(json_of(*entry(items[0], "sql_digest")),
            "\"40d0a58d6f328f24347c586a0ecc0455076ea3788a05bdca60afabdbfebdf82d\"");
  EXPECT_EQ(json_of(*entry(items[0], "parameter_digest")),
            "\"4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945\"");
  EXPECT_EQ(json_of(*entry(items[1], "source_revision")), json_of(*entry(out, "source_revision")));

  // The revision follows the rows, the parameters and the declared columns.
  const std::string first = json_of(*entry(out, "source_revision"));
  // The same query over unchanged data must give the same revision, which makes the inequalities
  // below meaningful.
  ASSERT_EQ(query("SELECT id FROM t", array({}), id_only(), out), ErrorCode::Ok);
  EXPECT_EQ(json_of(*entry(out, "source_revision")), first);
  // Both 1 and 2 satisfy IS NOT NULL, so this query and the next return the same two rows. Only
  // the bound value differs, and that alone must change the revision.
  ASSERT_EQ(query("SELECT id FROM t WHERE ? IS NOT NULL", array({num(1)}), id_only(), out),
            ErrorCode::Ok);
  const std::string with_param = json_of(*entry(out, "source_revision"));
  EXPECT_NE(with_param, first);
  ASSERT_EQ(query("SELECT id FROM t WHERE ? IS NOT NULL", array({num(2)}), id_only(), out),
            ErrorCode::Ok);
  EXPECT_NE(json_of(*entry(out, "source_revision")), with_param);
  ASSERT_EQ(query("SELECT id, s FROM t", array({}),
                  array({column("id", "string"), column("s", "nullable_string")}), out),
            ErrorCode::Ok);
  EXPECT_EQ(json_of(*entry(out, "rows")), "[{\"id\":\"a\",\"s\":null},{\"id\":\"b\",\"s\":\"x\"}]");
  const std::string with_s = json_of(*entry(out, "source_revision"));
  // Row a's NULL would suit nullable_number, but row b holds the text 'x', so one unfitting cell
  // fails the whole query.
  ASSERT_EQ(query("SELECT id, s FROM t", array({}),
                  array({column("id", "string"), column("s", "nullable_number")}), out),
            ErrorCode::Schema);
  // Renames one row from outside the process. The row count stays at two, so the new revision must
  // come from the content of the rows.
  make_db(db, "UPDATE t SET id = 'c' WHERE id = 'b';");
  ASSERT_EQ(query("SELECT id FROM t", array({}), id_only(), out), ErrorCode::Ok);
  EXPECT_NE(json_of(*entry(out, "source_revision")), first);
  EXPECT_NE(with_s, first);
}

TEST_F(SqliteQuery, NothingButReads) {
  make_db(db, "CREATE VIRTUAL TABLE v USING fts4(x);");
  // Taken after the virtual table is added, so the baseline already holds it and only the queries
  // below could change the digest.
  const std::string before = file_digest(db);
  struct Case {
    const char* sql;
    ErrorCode code;
  };
  // Every case declares the single string column id, so the results differ by statement alone. The
  // count(*) cases reach v and sqlite_schema without naming a column, and are refused all the
  // same. A syntax error gives the same code as a forbidden statement. In the last case the text
  // after the semicolon is only a space, which does not count as a second statement.
  const Case cases[] = {
      {"SELECT name AS id FROM sqlite_schema", ErrorCode::UnsupportedOperation},
      {"SELECT load_extension('x') AS id", ErrorCode::UnsupportedOperation},
      {"DELETE FROM t", ErrorCode::UnsupportedOperation},
      {"ATTACH 'other.db' AS o", ErrorCode::UnsupportedOperation},
      {"PRAGMA user_version", ErrorCode::UnsupportedOperation},
      {"SELECT fts3_tokenizer('simple') AS id", ErrorCode::UnsupportedOperation},
      {"SELECT x AS id FROM v", ErrorCode::UnsupportedOperation},
      {"SELECT count(*) AS id FROM v", ErrorCode::UnsupportedOperation},
      {"SELECT count(*) AS id FROM sqlite_schema", ErrorCode::UnsupportedOperation},
      {"SELECT id FROM t; DELETE FROM t", ErrorCode::UnsupportedOperation},
      {"SELEC id FROM t", ErrorCode::UnsupportedOperation},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
       "SELECT CAST(x AS TEXT) AS id FROM c",
       ErrorCode::Ok},
      {"SELECT id FROM t; ", ErrorCode::Ok},
  };
  for (const Case& c : cases) {
    Slot out;
    EXPECT_EQ(query(c.sql, array({}), id_only(), out), c.code) << c.sql;
  }
  // The count of 2 shows that neither DELETE above removed a row, including the one that followed
  // a valid SELECT.
  Slot out;
  ASSERT_EQ(query("SELECT 'all' AS id, count(*) AS n FROM t", array({}),
                  array({column("id", "string"), column("n", "number")}), out),
            ErrorCode::Ok);
  EXPECT_EQ(json_of(*entry(out, "rows")), "[{\"id\":\"all\",\"n\":2}]");
  EXPECT_EQ(file_digest(db), before);
  // No journal or other side file may remain beside the database after the reads.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename(), "t.db");
  }
}

TEST_F(SqliteQuery, FileNamesAreNotUris) {
  // The name used below is relative, so it is looked up in the current directory, which has to be
  // the one holding t.db.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  Slot out;
  // Read as a URI, this name would open t.db and the query would succeed. Read as a plain file
  // name it does not exist yet, hence Io.
  EXPECT_EQ(query("SELECT id FROM t", array({}), id_only(), out, "file:t.db?mode=rwc"),
            ErrorCode::Io);
  // The refused open must not have created the file either, although the name asks for mode=rwc.
  EXPECT_FALSE(std::filesystem::exists(dir + "/file:t.db?mode=rwc"));
  std::filesystem::copy_file(db, dir + "/file:t.db?mode=rwc");
  // A file now bears exactly this name, question mark included, so the same call succeeds.
  EXPECT_EQ(query("SELECT id FROM t", array({}), id_only(), out, "file:t.db?mode=rwc"),
            ErrorCode::Ok);
  // The working directory belongs to the whole process, so the test leaves its own directory
  // before it ends.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(SqliteQuery, RunawayQueriesStop) {
  const char* endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
      "SELECT 'a' AS id, count(*) AS n FROM c";
  Slot out;
  // The recursion has no end and count(*) gives no row until it ends, so the stop has to come
  // while SQLite is still working on the first row.
  machine->instruction_limit = machine->instructions + 100000;
  EXPECT_EQ(query(endless, array({}), array({column("id", "string"), column("n", "number")}), out),
            ErrorCode::Limit);
  // With the instruction limit lifted, only the cancel flag can end the second query.
  machine->instruction_limit = UINT64_MAX;
  machine->cancel_flag = vm::make_rc<vm::CancelFlag>();
  vm::Rc<vm::CancelFlag> flag = machine->cancel_flag;
  // The lambda captures its own reference to the flag, and the pause gives the query time to be
  // running when the flag is raised.
  std::thread canceller([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flag->raise();
  });
  EXPECT_EQ(query(endless, array({}), array({column("id", "string"), column("n", "number")}), out),
            ErrorCode::Cancelled);
  // The thread must be joined before it is destroyed, since destroying a joinable std::thread ends
  // the program.
  canceller.join();
}

// The library's steps are charged one instruction each: a query of 100,000 rows costs at
// least that many, and an endless one stops at the limit with the counter one past it, as
// the machine's own loop leaves it.
TEST_F(SqliteQuery, StepsAreChargedOneInstructionEach) {
  const Slot columns = array({column("id", "string"), column("n", "number")});
  Slot out;
  const uint64_t before = machine->instructions;
  ASSERT_EQ(query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < "
                  "100000) SELECT 'a' AS id, count(*) AS n FROM c",
                  array({}), columns, out),
            ErrorCode::Ok);
  EXPECT_GE(machine->instructions - before, 100000u);

  // The limit is an absolute counter value. The first query has already advanced the counter, so
  // the allowance is added to where it stands now.
  machine->instruction_limit = machine->instructions + 2'000'000;
  EXPECT_EQ(query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                  "SELECT 'a' AS id, count(*) AS n FROM c",
                  array({}), columns, out),
            ErrorCode::Limit);
  EXPECT_EQ(machine->instructions, machine->instruction_limit + 1);
}

using ::tuvo::testing::peak_resident;
using ::tuvo::testing::reset_peak_resident;

// SQLite's memory stays within the machine's remaining budget: a value of 300 MB under a
// limit of 64 MiB fails with 16, and the process does not grow by anything like it.
TEST_F(SqliteQuery, MemoryIsBoundedByTheRemainingBudget) {
  ASSERT_EQ(vm::set_memory_limit(*machine, uint64_t{64} << 20), ErrorCode::Ok);
  // The reset tells whether the peak can be measured here. Where it cannot, the growth check below
  // is skipped and the error code is still tested.
  const bool measured = reset_peak_resident();
  const uint64_t before = peak_resident();
  Slot out;
  EXPECT_EQ(query("SELECT 'a' AS id, length(cast(zeroblob(300000000) AS text)) AS n", array({}),
                  array({column("id", "string"), column("n", "number")}), out),
            ErrorCode::Oom);
  if (measured && before != 0) {
    // The bound of 128 MiB is 134,217,728 bytes, less than half of the 300,000,000 bytes the query
    // asks for, so building the value even once would exceed it.
    EXPECT_LT(peak_resident() - before, uint64_t{128} << 20);
  }
  // A query within the budget still runs, and a later one is no longer limited by it.
  ASSERT_EQ(query("SELECT 'a' AS id, length(hex(zeroblob(500000))) AS n", array({}),
                  array({column("id", "string"), column("n", "number")}), out),
            ErrorCode::Ok);
  // hex writes two digits for each byte, so 500,000 zero bytes give a length of 1,000,000.
  EXPECT_EQ(json_of(*entry(out, "rows")), "[{\"id\":\"a\",\"n\":1000000}]");
}

// Only a regular file is opened: a FIFO with no writer is refused at once (15), and a link
// to the database is followed.
TEST_F(SqliteQuery, NonRegularFilesAreRefusedWithoutWaiting) {
  const std::string fifo = dir + "/fifo.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false}, released{false};
  // Keeps the test from hanging if the query does block on the FIFO. It polls for up to 200 times
  // 50 ms, about ten seconds, and then opens the writing end, which lets a waiting reader go on.
  std::thread release([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) ::usleep(50'000);
    if (done.load()) return;
    released.store(true);  // the open waited for a writer: let it go
    // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is reading, so this
    // thread cannot get stuck itself.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  Slot out;
  EXPECT_EQ(query("SELECT id FROM t", array({}), id_only(), out, fifo), ErrorCode::Io);
  done.store(true);
  // The join comes before released is read and before the locals that the thread refers to go out
  // of scope.
  release.join();
  // False means the query came back by itself, without the help of a writer.
  EXPECT_FALSE(released.load());
  EXPECT_EQ(query("SELECT id FROM t", array({}), id_only(), out, "/dev/null"), ErrorCode::Io);
  const std::string link = dir + "/link.db";
  ASSERT_EQ(::symlink(db.c_str(), link.c_str()), 0);
  EXPECT_EQ(query("SELECT id FROM t", array({}), id_only(), out, link), ErrorCode::Ok);
}

TEST_F(SqliteQuery, Checks) {
  // The tables hold values on either side of a limit. In big, 9007199254740993 is 2^53 + 1, which
  // a double cannot hold, and 9007199254740992 is 2^53, which it can. The two info rows differ
  // only by a space after a colon. rows10k holds 10,001 rows, so a LIMIT of 10000 and a full read
  // fall on the two sides of the row limit.
  make_db(db,
          "CREATE TABLE big(id TEXT, n);"
          "INSERT INTO big VALUES('x', 9007199254740993);"
          "INSERT INTO big VALUES('y', 9007199254740992);"
          "CREATE TABLE blobs(id TEXT, v);"
          "INSERT INTO blobs VALUES('x', x'00');"
          "INSERT INTO blobs VALUES('y', 0.5);"
          "CREATE TABLE info(id TEXT, v);"
          "INSERT INTO info VALUES('x', '{\"tag\":\"string\",\"value\":\"hi\"}');"
          "INSERT INTO info VALUES('y', '{\"tag\": \"string\",\"value\":\"hi\"}');"
          "CREATE TABLE rows10k(id TEXT);"
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10001) "
          "INSERT INTO rows10k SELECT 'r' || x FROM c;");
  std::vector<Slot> many;
  // The names c0 to c64 are distinct and none is id. The case expects Limit and not Schema, so the
  // number of columns is checked before the names.
  for (int i = 0; i < 65; ++i) many.push_back(column("c" + std::to_string(i), "string"));
  // A declaration with a valid name and kind and one entry too many.
  auto map3 = vm::new_map(machine->heap, 3);
  ASSERT_TRUE(map3.has_value());
  ASSERT_EQ(vm::map_insert(*map3, "name", str("id"), true), ErrorCode::Ok);
  ASSERT_EQ(vm::map_insert(*map3, "kind", str("string"), true), ErrorCode::Ok);
  ASSERT_EQ(vm::map_insert(*map3, "extra", str("x"), true), ErrorCode::Ok);
  Slot third = vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map3)));
  Slot nan_param = num(std::nan(""));
  // Used as a parameter, not as a declaration: any map will do here.
  Slot map_param = column("a", "b");

  struct Case {
    const char* name;
    std::string sql;
    Slot params;
    Slot columns;
    ErrorCode code;
  };
  auto id_n = [&](const char* kind) { return array({column("id", "string"), column("n", kind)}); };
  std::vector<Case> cases;
  cases.push_back({"no columns", "SELECT id FROM t", array({}), array({}), ErrorCode::Limit});
  cases.push_back({"65 columns", "SELECT id FROM t", array({}), array(many), ErrorCode::Limit});
  // 16,777,217 is 2^24 + 1, one byte more than 16 MiB.
  cases.push_back({"SQL too long", std::string(16777217, ' '), array({}), id_only(),
                   ErrorCode::Limit});
  // The text has 16 characters, and the length of 17 keeps the NUL that follows them.
  cases.push_back({"NUL in SQL", std::string("SELECT id FROM t\0", 17), array({}), id_only(),
                   ErrorCode::Parse});
  cases.push_back({"no id", "SELECT s FROM t", array({}), array({column("s", "string")}),
                   ErrorCode::Schema});
  // SQLite ignores case in column names, but the declared name must be exactly id.
  cases.push_back({"ID", "SELECT id FROM t", array({}), array({column("ID", "string")}),
                   ErrorCode::Schema});
  cases.push_back({"repeated name", "SELECT id, id FROM t", array({}),
                   array({column("id", "string"), column("id", "string")}), ErrorCode::Schema});
  cases.push_back({"empty name", "SELECT id, s AS '' FROM t", array({}),
                   array({column("id", "string"), column("", "string")}), ErrorCode::Schema});
  cases.push_back({"nullable_information_json", "SELECT id, s FROM t", array({}),
                   array({column("id", "string"), column("s", "nullable_information_json")}),
                   ErrorCode::Schema});
  cases.push_back({"third entry", "SELECT id FROM t", array({}), array({third}), ErrorCode::Schema});
  cases.push_back({"not a map", "SELECT id FROM t", array({}), array({num(1)}), ErrorCode::Schema});
  cases.push_back({"placeholder without parameter", "SELECT id FROM t WHERE id = ?", array({}),
                   id_only(), ErrorCode::Schema});
  cases.push_back({"map parameter", "SELECT id FROM t WHERE ? = 1", array({map_param}),
                   id_only(), ErrorCode::UnsupportedValue});
  cases.push_back({"NaN parameter", "SELECT id FROM t WHERE ? = 1", array({nan_param}),
                   id_only(), ErrorCode::UnsupportedValue});
  cases.push_back({"missing file", "SELECT id FROM t", array({}), id_only(), ErrorCode::Io});
  cases.push_back({"2^53 + 1", "SELECT id, n FROM big", array({}), id_n("number"),
                   ErrorCode::Schema});
  cases.push_back({"2^53", "SELECT id, n FROM big WHERE id = 'y'", array({}), id_n("number"),
                   ErrorCode::Ok});
  cases.push_back({"integer id", "SELECT 1 AS id", array({}), id_only(), ErrorCode::Schema});
  // The ids identify the rows, so two rows with the same id are refused.
  cases.push_back({"equal ids", "SELECT 'a' AS id UNION ALL SELECT 'a'", array({}), id_only(),
                   ErrorCode::Schema});
  // The precision makes SQLite's printf repeat the character, here 129 times. The next case
  // repeats it 128 times and passes, which fixes the limit on both sides.
  cases.push_back({"129-byte id", "SELECT printf('%.129c', 'x') AS id", array({}), id_only(),
                   ErrorCode::Schema});
  cases.push_back({"128-byte id", "SELECT printf('%.128c', 'x') AS id", array({}), id_only(),
                   ErrorCode::Ok});
  cases.push_back({"NULL in string", "SELECT id, s FROM t", array({}),
                   array({column("id", "string"), column("s", "string")}), ErrorCode::Schema});
  cases.push_back({"BLOB", "SELECT id, v AS n FROM blobs WHERE id = 'x'", array({}),
                   id_n("nullable_string"), ErrorCode::Schema});
  cases.push_back({"REAL in bool", "SELECT id, v AS n FROM blobs WHERE id = 'y'", array({}),
                   id_n("bool"), ErrorCode::Schema});
  // The stored text must match the expected form byte for byte. The next case is the same JSON
  // value with one extra space, and it is refused.
  cases.push_back({"information_json exact", "SELECT id, v AS n FROM info WHERE id = 'x'",
                   array({}), id_n("information_json"), ErrorCode::Ok});
  cases.push_back({"information_json spaced", "SELECT id, v AS n FROM info WHERE id = 'y'",
                   array({}), id_n("information_json"), ErrorCode::Schema});
  cases.push_back({"10,000 rows", "SELECT id FROM rows10k LIMIT 10000", array({}), id_only(),
                   ErrorCode::Ok});
  cases.push_back({"10,001 rows", "SELECT id FROM rows10k", array({}), id_only(),
                   ErrorCode::Limit});
  for (Case& c : cases) {
    // The slot starts out as the number 1, so finding null after a failure shows that the call
    // cleared it.
    Slot out(Value::number(1));
    // The case's name picks the path here, so renaming the "missing file" entry would run it
    // against the real database.
    const std::string path = std::string(c.name) == "missing file" ? dir + "/none.db" : db;
    // Parameters and columns are moved out of the case, so each case can run only once.
    EXPECT_EQ(query(c.sql, std::move(c.params), std::move(c.columns), out, path), c.code)
        << c.name;
    if (c.code != ErrorCode::Ok) {
      EXPECT_TRUE(out.value.is_null()) << c.name;
    }
  }
}

TEST_F(SqliteQuery, CellKinds) {
  Slot out;
  ASSERT_EQ(query("SELECT id, n, b, s AS ns, NULL AS nb, b AS bb FROM t", array({}),
                  array({column("id", "string"), column("n", "number"), column("b", "bool"),
                         column("ns", "nullable_string"), column("nb", "nullable_number"),
                         column("bb", "nullable_bool")}),
                  out),
            ErrorCode::Ok);
  // The keys come out in alphabetical order, not in the declared one. The integers 0 and 1 become
  // false and true for the bool kinds, while the number column keeps 1 as a number.
  EXPECT_EQ(json_of(*entry(out, "rows")),
            "[{\"b\":false,\"bb\":false,\"id\":\"a\",\"n\":1,\"nb\":null,\"ns\":null},"
            "{\"b\":true,\"bb\":true,\"id\":\"b\",\"n\":2.5,\"nb\":null,\"ns\":\"x\"}]");
  // Each condition tests one bound value: null arrives as NULL and true as 1. They are joined by
  // AND and do not depend on the row, so one wrong binding would return no rows instead of both.
  ASSERT_EQ(query("SELECT id FROM t WHERE ?1 IS NULL AND ?2 = 1 AND ?3 = 'a' AND ?4 = 0.5",
                  array({Slot(Value::null()), Slot(Value::boolean(true)), str("a"), num(0.5)}),
                  id_only(), out),
            ErrorCode::Ok);
  EXPECT_EQ(json_of(*entry(out, "rows")), "[{\"id\":\"a\"},{\"id\":\"b\"}]");
}

}  // namespace
}  // namespace tuvo::runtime::testing_dataset::sqlite_query_test
