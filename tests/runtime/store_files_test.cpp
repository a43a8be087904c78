// The store's files byte for byte, and how a damaged or torn directory opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "runtime/store.hpp"
#include "store_test_support.hpp"

namespace tuvo::runtime::store_files_test {
namespace {

using namespace store_testing;

// Pins the journal, manifest and snapshot formats to exact bytes, then damages those files and
// checks how the store opens. An open starts from the snapshot named in the manifest, if there is
// one, and applies the later journal records. An incomplete record at the journal's end is
// dropped, whereas a complete but wrong one refuses the open. Tests change the files on disk and
// reopen the store, and since a successful open rewrites the manifest, its contents carry over
// from one case to the next.
constexpr char kPutRecord[] =
    "545245560000000000000001000000000000000000000001000000000000002f1ba3f471dd3be136f34a6e1e6e2b"
    "3669fa1d17f3a4df4dd8c205b5925a685f4f5000000001616b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f"
    "1d49c01e52ddb7875b4b00000000000000013154434d5400000000000000011ba3f471dd3be136f34a6e1e6e2b36"
    "69fa1d17f3a4df4dd8c205b5925a685f4f";

// A record is its payload plus 108 bytes of header and trailer. A put costs 45 bytes plus key and
// value, so "a" = "1" gives 47 and the record 155. A delete carries no value or value digest and
// costs 5 bytes plus the key, so its record is 108 + 6 = 114.
TEST(StoreRecord, EncodesPutAndDeleteRecords) {
  platform::Sha256Digest digest{};
  const std::string put = encode_journal_record(1, {{"a", "1", false}}, &digest);
  EXPECT_EQ(put.size(), 155u);
  EXPECT_EQ(encode_journal_payload({{"a", "1", false}}).size(), 47u);
  EXPECT_EQ(to_hex(put), kPutRecord);
  EXPECT_EQ(platform::digest_to_hex(digest),
            "1ba3f471dd3be136f34a6e1e6e2b3669fa1d17f3a4df4dd8c205b5925a685f4f");

  const std::string del = encode_journal_record(2, {{"a", "", true}}, &digest);
  EXPECT_EQ(del.size(), 114u);
  EXPECT_EQ(platform::digest_to_hex(digest),
            "9c796763d24dcd173b965a33f901d99227737c98cbe0d3ccf52b720eea480b04");
  // The digest covers the revision, the one before it, the entry count and the payload, so a
  // record can't be moved to another place in the sequence unnoticed.
  EXPECT_EQ(hash_store_record(2, 1, 1, encode_journal_payload({{"a", "", true}})), digest);
}

using StoreFiles = StoreDir;

TEST_F(StoreFiles, FirstCommitWritesTheRecordManifestAndSnapshotBytes) {
  ASSERT_EQ(store_open(*host, dir), ErrorCode::Ok);
  // Opening an empty directory already writes a manifest, at revision 0.
  EXPECT_EQ(read_bytes(path("manifest")), "TUVO_STORE 1\ncurrent 0\nsnapshot 0\nretention 0\n");
  put("a", number(1));
  EXPECT_EQ(commit(), 1u);
  // The file is exactly the encoded record, so the journal has no header of its own and the first
  // record starts at offset 0.
  EXPECT_EQ(to_hex(read_bytes(path("journal"))), kPutRecord);
  EXPECT_EQ(read_bytes(path("manifest")), "TUVO_STORE 1\ncurrent 1\nsnapshot 0\nretention 0\n");

  auto map = write_store_snapshot(*host->store);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->value.is(vm::Variant::Map));
  EXPECT_EQ(to_hex(read_bytes(path("snapshot-1"))),
            "54534e5000000000000000010000000000000007015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5"
            "cebeae62276a97f8627b2261223a317d");
  // Writing a snapshot moves the snapshot field only; the current revision stays the same because
  // nothing was committed.
  EXPECT_EQ(read_bytes(path("manifest")), "TUVO_STORE 1\ncurrent 1\nsnapshot 1\nretention 0\n");
}

TEST_F(StoreFiles, LargeIntegerKeepsItsBytesThroughSnapshotAndReopen) {
  // Number bytes that the reader hands back as a string of digits stay number bytes.
  write_bytes(path("journal"), encode_journal_record(1, {{"big", "1152921504606846976", false}}));
  // There is a journal but no manifest here, and the store opens from the journal alone.
  ASSERT_EQ(store_open(*host, dir), ErrorCode::Ok);
  auto got = store_get(*host, "big");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value.string_view(), "1152921504606846976");
  ASSERT_TRUE(write_store_snapshot(*host->store));
  // The snapshot is built from the stored bytes, not from the string that the read above returned;
  // otherwise the digits would be in quotes.
  EXPECT_NE(read_bytes(path("snapshot-1")).find("{\"big\":1152921504606846976}"), std::string::npos);
  // The snapshot reader reads every number as a float: it stays a number, never a string.
  ASSERT_EQ(reopen(), ErrorCode::Ok);
  // The snapshot covers revision 1, the only record, so this entry comes from the snapshot's text
  // and not from the journal. Its bytes are those of the float written out again.
  EXPECT_EQ(host->store->entries.at("big"), "1.152921504606847e+18");
}

// A store of three commits, reopened after its files were changed.
struct ThreeRecords : StoreDir {
  std::string journal;
  // With one-digit values and two-letter keys the records end at 156, 319 and 475. Tests slice the
  // journal at these offsets to cut between records.
  std::vector<size_t> ends;  // the offset behind each record

  // Commits three revisions, the second of which also deletes the first key, so "k2" and "k3"
  // remain. The host is then replaced to release the store; a test has to reopen it before using
  // it.
  void SetUp() override {
    ASSERT_EQ(store_open(*host, dir), ErrorCode::Ok);
    for (int r = 1; r <= 3; ++r) {
      put("k" + std::to_string(r), number(r));
      if (r == 2) {
        ASSERT_EQ(store_delete(*host, "k1"), ErrorCode::Ok);
      }
      commit();
      ends.push_back(read_bytes(path("journal")).size());
    }
    host = new_runtime_host();
    host->heap = machine->heap;
    journal = read_bytes(path("journal"));
  }
  // Replaces the journal alone and returns the result of the open. Manifest and snapshot files
  // stay as they were, so a test that needs them to agree with the new journal must write them
  // first.
  ErrorCode open_with_journal(const std::string& bytes) {
    write_bytes(path("journal"), bytes);
    return reopen();
  }
  // After a torn open the next commit cuts the tail and reuses its revision.
  void expect_next_commit_cuts(size_t good_end) {
    // The new entry has a four-byte key and a one-byte value, so its record takes 108 + 50 = 158
    // bytes. The file ends exactly that far behind the last good record only if the torn tail was
    // removed.
    put("next", number(9));
    const uint64_t expected = revision() + 1;
    EXPECT_EQ(commit(), expected);
    EXPECT_EQ(read_bytes(path("journal")).size(), good_end + 108 + (45 + 4 + 1));
  }
};

TEST_F(ThreeRecords, TornLastRecordOpensAtTheRecordBefore) {
  // A record torn by a crash was never acknowledged: the manifest still names revision 2.
  write_bytes(path("manifest"), format_store_manifest(2, 0, 0));
  // Cuts start where the record's four magic bytes are complete and go up to one byte short of the
  // whole record, so a tear is tried in header, payload and trailer.
  for (size_t cut = ends[1] + 4; cut < ends[2]; ++cut) {
    ASSERT_EQ(open_with_journal(journal.substr(0, cut)), ErrorCode::Ok) << cut;
    EXPECT_EQ(revision(), 2u) << cut;
    // This offset is where the next commit writes, so it must exclude the torn bytes.
    EXPECT_EQ(host->store->journal_end, ends[1]);
  }
  expect_next_commit_cuts(ends[1]);
  ASSERT_EQ(reopen(), ErrorCode::Ok);
  EXPECT_EQ(revision(), 3u);
  // Revision 3 now belongs to the new commit. If the torn record had been revived, its key would
  // be here.
  EXPECT_FALSE(host->store->entries.contains("k3"));
}

TEST_F(ThreeRecords, StrayBytesAfterTheLastRecord) {
  struct Case {
    std::string tail;
    ErrorCode code;
  };
  // Four bytes are enough to check the magic. "T" and "TR" could be the start of a record and
  // count as torn, while "XXXX" and "TREX" already differ from "TREV" and count as damage.
  const Case cases[] = {
      {"T", ErrorCode::Ok},      {"TR", ErrorCode::Ok},       {"\0\0\0", ErrorCode::Ok},
      {"XXXX", ErrorCode::Corruption}, {"TREX and more", ErrorCode::Corruption},
      {"TREV", ErrorCode::Ok},   // a header cut after its magic is a torn tail
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_with_journal(journal + c.tail), c.code) << c.tail;
    if (c.code == ErrorCode::Ok) {
      EXPECT_EQ(revision(), 3u);
    }
  }
  // Opens once more with a tail so that the following commit has something to cut; it becomes
  // revision 4.
  ASSERT_EQ(open_with_journal(journal + "TR"), ErrorCode::Ok);
  expect_next_commit_cuts(ends[2]);
}

TEST_F(ThreeRecords, EveryFieldOfARecordIsChecked) {
  // The fields of the middle record, by their offset from its start (payload: 51 bytes).
  const size_t start = ends[0];
  // What is left after header and trailer is the payload: a put of 48 bytes and a delete of 7. The
  // trailer's offsets below are counted from its end.
  const size_t payload = ends[1] - ends[0] - 108;
  // Numbers are stored with the highest byte first, so the offsets of the numeric fields point at
  // their lowest byte. The header fills 64 bytes, which is where the payload begins.
  const std::pair<const char*, size_t> fields[] = {
      {"magic", 0},           {"revision", 11},          {"previous", 19},
      {"count", 23},          {"payload length", 31},    {"digest", 40},
      {"payload", 64 + 3},    {"trailer magic", 64 + payload + 1},
      {"trailer revision", 64 + payload + 11}, {"trailer digest", 64 + payload + 40},
  };
  for (const auto& [name, offset] : fields) {
    std::string bytes = journal;
    // Flipping the lowest bit is the smallest possible change: revision 2 becomes 3, and the
    // previous revision 1 becomes 0. A whole record follows, so the damage can't pass for a torn
    // tail.
    bytes[start + offset] = static_cast<char>(bytes[start + offset] ^ 0x01);
    EXPECT_EQ(open_with_journal(bytes), ErrorCode::Corruption) << name;
    // A refused open must leave the host without a store, not with a half-loaded one.
    EXPECT_EQ(host->store, nullptr) << name;
  }
}

TEST_F(ThreeRecords, DamagedEntriesAreRefused) {
  // Wraps any payload in a header and trailer that agree with it. The record digest then matches,
  // so a refusal has to come from the checks on the entries themselves.
  auto record = [](uint64_t r, const std::string& payload, uint32_t count) {
    // A record with a valid digest over any payload.
    std::string out = encode_journal_record(r, {{"x", "1", false}});
    // The first 20 bytes hold the magic, the revision and the previous revision. They don't depend
    // on the payload and can be taken from a normal record.
    std::string head = out.substr(0, 20);
    platform::Sha256Digest d = hash_store_record(r, r - 1, count, payload);
    std::string digest(reinterpret_cast<const char*>(d.data()), 32);
    std::string len(8, '\0');
    // Writes the length with its highest byte first: a payload of 47 bytes puts 0x2F into the last
    // position and zeros before it.
    for (int i = 0; i < 8; ++i) len[7 - i] = static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    std::string cnt(4, '\0');
    for (int i = 0; i < 4; ++i) cnt[3 - i] = static_cast<char>((count >> (8 * i)) & 0xFF);
    return head + cnt + len + digest + payload + "TCMT" + out.substr(4, 8) + digest;
  };
  const std::string good = encode_journal_payload({{"x", "1", false}});
  // The encoder takes the key as given, so the reader has to refuse it. The explicit length 3 is
  // needed because a plain literal would end at the NUL.
  std::string nul_key = encode_journal_payload({{std::string("a\0b", 3), "1", false}});
  std::string bad_value = good;
  bad_value.back() = '2';  // the value no longer matches its digest
  struct Case {
    const char* name;
    std::string payload;
    uint32_t count;
  };
  // The smallest entry is a delete with a one-byte key, 6 bytes. The 47-byte payload can hold at
  // most 47 / 6 = 7 of them, so a count of 8 is impossible and can be refused from the length
  // alone.
  const Case cases[] = {
      {"count above payload / 6", good, static_cast<uint32_t>(good.size() / 6 + 1)},
      {"key holding NUL", nul_key, 1},
      {"value digest differs", bad_value, 1},
      {"payload longer than its entries", good + "D", 1},
      {"entries with a count of 0", good, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_with_journal(journal.substr(0, ends[1]) + record(3, c.payload, c.count)),
              ErrorCode::Corruption)
        << c.name;
  }
  // The same builder with an intact payload opens, which shows that the refusals above come from
  // the damage and not from how the records were put together.
  EXPECT_EQ(open_with_journal(journal.substr(0, ends[1]) + record(3, good, 1)), ErrorCode::Ok);
}

TEST_F(ThreeRecords, ManifestText) {
  struct Case {
    const char* text;
    ErrorCode code;
  };
  // Accepted are a leading plus, extra words after the version, CRLF line ends, lines after the
  // fourth and a missing last newline. Refused are doubled spaces, a minus sign even on zero,
  // trailing characters after a number, and a value above 2^64 - 1. The current revision may lag
  // behind the journal, as 2 does, but may not exceed it, as 5 does.
  const Case cases[] = {
      {"TUVO_STORE 1\ncurrent 3\nsnapshot 0\nretention 0\n", ErrorCode::Ok},
      {"TUVO_STORE +1 extra words\ncurrent +3\nsnapshot +0\nretention 0\n", ErrorCode::Ok},
      {"TUVO_STORE 1\r\ncurrent 2\r\nsnapshot 0\r\nretention 1\r\nmore\nlines\n", ErrorCode::Ok},
      {"TUVO_STORE 1\ncurrent 3\nsnapshot 0\nretention 0", ErrorCode::Ok},
      {"TUVO_STORE 2\ncurrent 3\nsnapshot 0\nretention 0\n", ErrorCode::Corruption},
      {"TUVO_STORE 1\ncurrent  3\nsnapshot 0\nretention 0\n", ErrorCode::Corruption},
      {"TUVO_STORE 1\ncurrent 5\nsnapshot 0\nretention 0\n", ErrorCode::Corruption},
      {"TUVO_STORE 1\ncurrent 3\nsnapshot 0\n", ErrorCode::Corruption},
      {"TUVO_STORE 1\ncurrent 3\nsnapshot 4\nretention 0\n", ErrorCode::Corruption},
      {"TUVO_STORE 1\ncurrent 3\nsnapshot 0\nretention 0x\n", ErrorCode::Corruption},
      {"TUVO_STORE 1\ncurrent 3\nsnapshot -0\nretention 0\n", ErrorCode::Corruption},
      {"TUVO_STORE 1\ncurrent 99999999999999999999\nsnapshot 0\nretention 0\n", ErrorCode::Corruption},
      {"tuvo_store 1\ncurrent 3\nsnapshot 0\nretention 0\n", ErrorCode::Corruption},
      {"TUVO_STORE\ncurrent 3\nsnapshot 0\nretention 0\n", ErrorCode::Corruption},
  };
  for (const Case& c : cases) {
    write_bytes(path("manifest"), c.text);
    EXPECT_EQ(reopen(), c.code) << c.text;
    if (c.code == ErrorCode::Ok) {
      // The journal decides: the case whose manifest says 2 also opens at 3.
      EXPECT_EQ(revision(), 3u);
      // The open rewrites the manifest in its own form, keeping the retention.
      const uint64_t retention = host->store->retention;
      EXPECT_EQ(read_bytes(path("manifest")), format_store_manifest(3, 0, retention));
    }
  }
  write_bytes(path("manifest"), "TUVO_STORE 1\ncurrent 3\nsnapshot 0\nretention \xff\n");
  EXPECT_EQ(reopen(), ErrorCode::Io);  // not UTF-8
}

TEST_F(ThreeRecords, SnapshotFiles) {
  write_bytes(path("manifest"), "TUVO_STORE 1\ncurrent 3\nsnapshot 2\nretention 0\n");
  EXPECT_EQ(reopen(), ErrorCode::Corruption);  // snapshot-2 is missing

  // A snapshot whose state differs from the journal's shows that only later records apply.
  const std::string payload = "{\"from_snapshot\":true,\"k2\":20}";
  write_bytes(path("snapshot-2"), encode_store_snapshot(2, payload));
  ASSERT_EQ(reopen(), ErrorCode::Ok);
  EXPECT_EQ(revision(), 3u);
  // Records covered by the snapshot are not applied to the state but are still loaded into the
  // history, so all three are present.
  EXPECT_EQ(host->store->history.size(), 3u);
  EXPECT_EQ(host->store->entries.at("from_snapshot"), "true");
  // The snapshot says 20 while the second record put 2, so applying that record again would show
  // here. "k3" comes from the third record, which the snapshot does not cover.
  EXPECT_EQ(host->store->entries.at("k2"), "20");
  EXPECT_EQ(host->store->entries.at("k3"), "3");

  const std::string good = encode_store_snapshot(2, payload);
  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode code;
  };
  std::string flipped = good;
  // Swapping the closing brace for a space keeps the length the same, so the digest is what has to
  // catch it.
  flipped.back() = ' ';
  std::string wrong_revision = encode_store_snapshot(1, payload);
  // The last three payloads carry valid digests, so their results come from reading the JSON. Text
  // after the map is a Parse error, whereas whitespace there, form feed included, is accepted.
  const Case cases[] = {
      {"short", good.substr(0, 51), ErrorCode::Corruption},
      {"magic", "X" + good.substr(1), ErrorCode::Corruption},
      {"longer than its length", good + " ", ErrorCode::Corruption},
      {"revision field", wrong_revision, ErrorCode::Corruption},
      {"payload digest", flipped, ErrorCode::Corruption},
      {"not a map", encode_store_snapshot(2, "[1]"), ErrorCode::Corruption},
      {"trailing text", encode_store_snapshot(2, "{} x"), ErrorCode::Parse},
      {"trailing whitespace", encode_store_snapshot(2, "{}\n\f "), ErrorCode::Ok},
  };
  for (const Case& c : cases) {
    write_bytes(path("snapshot-2"), c.bytes);
    EXPECT_EQ(reopen(), c.code) << c.name;
  }
}

TEST_F(ThreeRecords, SnapshotAtThreeWithFiveRecords) {
  // The fixture leaves no store open, so the snapshot at revision 3 needs this open first.
  ASSERT_EQ(reopen(), ErrorCode::Ok);
  ASSERT_TRUE(write_store_snapshot(*host->store));
  for (int r = 4; r <= 5; ++r) {
    put("k" + std::to_string(r), number(r));
    commit();
  }
  ASSERT_EQ(reopen(), ErrorCode::Ok);
  EXPECT_EQ(revision(), 5u);
  EXPECT_EQ(host->store->snapshot_revision, 3u);
  // All five records are in the history although the state started from the snapshot at 3 and took
  // just records 4 and 5.
  ASSERT_EQ(host->store->history.size(), 5u);
  for (uint64_t r = 1; r <= 5; ++r) EXPECT_EQ(host->store->history[r - 1].revision, r);
  EXPECT_EQ(host->store->entries.at("k5"), "5");
  // A journal that ends below its snapshot is damage.
  write_bytes(path("journal"), journal.substr(0, ends[1]));
  EXPECT_EQ(reopen(), ErrorCode::Corruption);
}

// A journal need not begin at revision 1 if a snapshot covers what came before. With a snapshot at
// 2, starting at record 3 is accepted and gives a history of one, while starting at record 2 is
// refused.
TEST_F(ThreeRecords, JournalMayStartJustAfterItsSnapshot) {
  write_bytes(path("snapshot-2"), encode_store_snapshot(2, "{\"k2\":2}"));
  write_bytes(path("manifest"), "TUVO_STORE 1\ncurrent 3\nsnapshot 2\nretention 2\n");
  ASSERT_EQ(open_with_journal(journal.substr(ends[1])), ErrorCode::Ok);
  EXPECT_EQ(revision(), 3u);
  EXPECT_EQ(host->store->history.size(), 1u);
  // A journal starting anywhere else is damage.
  EXPECT_EQ(open_with_journal(journal.substr(ends[0])), ErrorCode::Corruption);
}

}  // namespace
}  // namespace tuvo::runtime::store_files_test
