// The package archive: exact bytes as written, interchange with GNU tar, and every refusal
// of the strict reader on crafted archives.
#include "packages/archive.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packages/gzip.hpp"
#include "test_support.hpp"

namespace tuvo::packages::archive_test {
namespace {

using testing::bytes_of;
using testing::kManifest;
using testing::TempDir;
using testing::text_of;
using testing::write_file;
namespace fs = std::filesystem;


// Keys are relative to the package root, and `nullopt` marks a directory. The root has no key of
// its own, so these three entries become four in the archive.
PackageTree minimal_tree() {
  PackageTree tree;
  tree.manifest = *read_manifest(kManifest);
  tree.entries = {
      {"src", std::nullopt},
      {"src/main.tuvo", bytes_of("print(1)\n")},
      {"tuvo.toml", bytes_of(kManifest)},
  };
  return tree;
}

// Covers the padding cases: 1000 bytes need 24 bytes of padding to fill two blocks, 512 bytes fill
// one block exactly, and an empty file has a header without a body. The empty `Bytes()` must stay
// distinct from `nullopt`, which would make it a directory.
PackageTree full_tree() {
  PackageTree tree = minimal_tree();
  tree.entries["src/lib"] = std::nullopt;
  tree.entries["src/lib/util.tuvo"] = bytes_of(std::string(1000, 'u'));
  tree.entries["src/empty.tuvo"] = Bytes();
  tree.entries["src/exact.tuvo"] = Bytes(512, 'e');
  tree.entries["tests"] = std::nullopt;
  tree.entries["tests/t.tuvo"] = bytes_of("test\n");
  return tree;
}

// A failed decode is recorded and gives empty bytes, so the calling test runs on and its
// comparisons fail too.
Bytes gunzip(const Bytes& archive) {
  auto out = gunzip_member(archive.data(), archive.size(), kMaxTarBytes);
  EXPECT_TRUE(out.has_value());
  return out ? out->data : Bytes();
}

// --- an independent ustar builder, for expected bytes and crafted archives -----------------

struct Raw {
  std::string name;
  char type = '0';
  std::string body;
  std::string prefix;
  // The explicit length keeps the NUL that belongs to the ustar magic. Replacing this and the
  // version turns an entry into a GNU or old-style header.
  std::string magic = std::string("ustar\0", 6);
  std::string version = "00";
  std::string mode = "0000644";
  std::string uid = "0000000";
  std::string mtime = "00000000000";
  // Setting this makes the header claim a length the body does not have, while `tar_of` goes on
  // padding by the real body.
  long long size = -1;  // -1: the body's length
  bool break_checksum = false;
};

// Pads with leading zeros to at least `digits` places: 1000 with 11 digits gives "00000001750".
std::string octal(unsigned long long v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", digits, v);
  return buf;
}

// Fills one 512-byte header at the fixed ustar offsets. `put` does not check lengths, so a string
// must fit its field: a name over 100 bytes would run into the mode. Starting from zeros supplies
// the NUL after each shorter text.
Bytes header_of(const Raw& r) {
  Bytes h(512, 0);
  auto put = [&](size_t at, const std::string& s) { std::copy(s.begin(), s.end(), h.begin() + at); };
  put(0, r.name);
  put(100, r.mode);
  put(108, r.uid);
  put(116, "0000000");
  // Eleven digits in a field of twelve bytes leave the closing NUL from the zero fill.
  put(124, octal(r.size < 0 ? r.body.size() : static_cast<unsigned long long>(r.size), 11));
  put(136, r.mtime);
  h[156] = static_cast<uint8_t>(r.type);
  put(257, r.magic);
  put(263, r.version);
  put(345, r.prefix);
  unsigned sum = 0;
  // The checksum field, bytes 148 to 155, counts as eight spaces in its own sum. The sum has to be
  // taken after the other fields are in place, or it would not cover them.
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  // Adding 1 gives a well-formed number that does not match, so a reader fails on the comparison
  // and not on the digits.
  put(148, octal(sum + (r.break_checksum ? 1 : 0), 7));
  return h;
}

// Each entry is a header, its body, and zeros up to the next multiple of 512: with a 9-byte body,
// 521 bytes grow to 1024. The default tail is the two zero blocks that end a tar archive; tests
// pass other lengths to break or stretch that ending.
Bytes tar_of(const std::vector<Raw>& entries, size_t zero_tail = 1024) {
  Bytes out;
  for (const Raw& r : entries) {
    Bytes h = header_of(r);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), r.body.begin(), r.body.end());
    out.resize((out.size() + 511) / 512 * 512, 0);
  }
  out.resize(out.size() + zero_tail, 0);
  return out;
}

// Takes the result without a check, so compression is expected to succeed.
Bytes gz(const Bytes& tar) { return *gzip_compress(tar); }

Raw raw(const std::string& name, char type, const std::string& body = "") {
  Raw r;
  r.name = name;
  r.type = type;
  r.body = body;
  return r;
}
// The name is used as given, so callers write the trailing slash themselves.
Raw dir(const std::string& name) {
  Raw r = raw(name, '5');
  r.mode = "0000755";
  return r;
}
Raw file(const std::string& name, const std::string& body) { return raw(name, '0', body); }

std::string pax_record(const std::string& key, const std::string& value) {
  std::string rest = " " + key + "=" + value + "\n";
  // The length at the front of a pax record counts its own digits, so it is searched for upwards.
  // For key "comment" and value "hi" the rest is 12 bytes: the search starts at 13, finds 2 + 12 =
  // 14, and gives "14 comment=hi".
  size_t len = rest.size() + 1;
  while (std::to_string(len).size() + rest.size() != len) ++len;
  return std::to_string(len) + rest;
}

// root, src, src/main.tuvo, tuvo.toml: the smallest valid package.
std::vector<Raw> valid_entries() {
  // Tests change these entries by position: 0 is the root, 1 is src, 2 is the source file and the
  // last is the manifest. This is also the order the writer is expected to produce, so reordering
  // them breaks both uses.
  return {dir("pkg-1.0.0/"), dir("pkg-1.0.0/src/"), file("pkg-1.0.0/src/main.tuvo", "print(1)\n"),
          file("pkg-1.0.0/tuvo.toml", kManifest)};
}

// Every call starts from a new valid list, so one crafted case cannot affect the next.
std::vector<Raw> with(std::function<void(std::vector<Raw>&)> change) {
  std::vector<Raw> e = valid_entries();
  change(e);
  return e;
}

// Captures standard output alone; the commands add "2>&1" to include errors. A nonzero status is
// appended, so comparing with an empty string checks silence and success together. The number is
// what `pclose` returns, in which exit code 1 shows up as 256.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) out += "[exit " + std::to_string(status) + "]";
  return out;
}

// --- the writer ------------------------------------------------------------------------------

TEST(ArchiveWriter, ReadingBackGivesTheSameTree) {
  // One tree has a single source file, the other adds nested directories, an empty file and one
  // that fills its block exactly.
  for (const PackageTree& tree : {minimal_tree(), full_tree()}) {
    auto archive = write_package_archive(tree);
    ASSERT_TRUE(archive.has_value()) << archive.error();
    auto back = read_package_archive(*archive);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, tree);
  }
}

TEST(ArchiveWriter, GzipMemberHasTheFixedHeaderAndATrailerOfTheTarData) {
  auto archive = write_package_archive(minimal_tree());
  ASSERT_TRUE(archive.has_value());
  // The ten bytes are the gzip magic, method 8 for deflate, no flags, a zero time, no extra flags
  // and FF for an unknown system. With no time or system recorded, the header is the same on every
  // run.
  const Bytes header(archive->begin(), archive->begin() + 10);
  EXPECT_EQ(header, (Bytes{0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}));
  Bytes tar = gunzip(*archive);
  // Reads four bytes from the highest address down, because gzip stores its trailer with the
  // lowest byte first.
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | (*archive)[at + i];
    return v;
  };
  // The last eight bytes are the CRC-32 of the uncompressed data and then its length.
  EXPECT_EQ(le32(archive->size() - 8), static_cast<uint32_t>(::crc32(0, tar.data(), static_cast<uInt>(tar.size()))));
  EXPECT_EQ(le32(archive->size() - 4), tar.size());
}

TEST(ArchiveWriter, TarDataIsExactlyTheFourFixedEntries) {
  auto archive = write_package_archive(minimal_tree());
  ASSERT_TRUE(archive.has_value());
  // Root, src, the file, the manifest, then two zero blocks; headers byte for byte.
  Bytes expected = tar_of(valid_entries());
  // The expected bytes come from the builder in this file and not from the writer, so a mistake in
  // the writer cannot cancel itself out. Comparing after decompression leaves the compressed form
  // open.
  EXPECT_EQ(gunzip(*archive), expected);
}

TEST(ArchiveWriter, SameTreeGivesTheSameBytes) {
  auto a = write_package_archive(full_tree());
  auto b = write_package_archive(full_tree());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
}

TEST(ArchiveWriter, PackingTheSameDirectoryTwiceGivesIdenticalBytes) {
  TempDir d;
  write_file(d / "tuvo.toml", kManifest);
  write_file(d / "src/main.tuvo", "print(1)\n");
  write_file(d / "src/lib/util.tuvo", "util\n");
  // Reads the files from disk again on every call, so a change of time or mode between two calls
  // could show up in the bytes. `total` is set up anew each time and handed to both path lookups.
  auto pack = [&]() {
    PackageTree tree;
    tree.manifest = *read_manifest(kManifest);
    uint64_t total = 0;
    EXPECT_TRUE(resolve_package_path(d.path(), "tuvo.toml", tree.entries, total).has_value());
    EXPECT_TRUE(resolve_package_path(d.path(), "src", tree.entries, total).has_value());
    return *write_package_archive(tree);
  };
  Bytes first = pack();
  // Times and permissions of the sources play no part.
  fs::last_write_time(d / "src/main.tuvo", fs::file_time_type::clock::now() - std::chrono::hours(48));
  // Still readable by its owner, so the second packing can open the file even though its mode has
  // changed.
  fs::permissions(d / "src/lib/util.tuvo", fs::perms::owner_read);
  EXPECT_EQ(pack(), first);
}

// The leaf's full path is 170 bytes, over the 100 of the name field. Split at its last slash it
// gives a prefix of 104 bytes, within 155, and a name of 65.
TEST(ArchiveWriter, LongPathsAreSplitIntoPrefixAndName) {
  PackageTree tree = minimal_tree();
  const std::string deep = "src/" + std::string(90, 'd');
  const std::string leaf = deep + "/" + std::string(60, 'f') + ".tuvo";
  tree.entries[deep] = std::nullopt;
  tree.entries[leaf] = bytes_of("deep");
  auto archive = write_package_archive(tree);
  ASSERT_TRUE(archive.has_value()) << archive.error();
  Bytes tar = gunzip(*archive);
  // Entries: root, src, deep, leaf: the leaf's header is the fourth block.
  const uint8_t* h = tar.data() + 3 * 512;
  // A field that is completely filled has no closing NUL, so the search has to be bounded by the
  // field's width.
  std::string name(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 100));
  std::string prefix(reinterpret_cast<const char*>(h + 345), strnlen(reinterpret_cast<const char*>(h + 345), 155));
  EXPECT_EQ(prefix, "pkg-1.0.0/" + deep);
  EXPECT_EQ(name, std::string(60, 'f') + ".tuvo");
  auto back = read_package_archive(*archive);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, tree);
}

TEST(ArchiveWriter, UnsplittablePathFailsNamingIt) {
  PackageTree tree = minimal_tree();
  // The last component is 106 bytes and a path can be split only at a slash, so no split brings
  // the name down to 100.
  const std::string key = "src/" + std::string(101, 'x') + ".tuvo";
  tree.entries[key] = bytes_of("x");
  auto archive = write_package_archive(tree);
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error(), "TUVO_ERR_IO: tar: path too long for a ustar header: pkg-1.0.0/" + key);
}

TEST(ArchiveWriter, TarDataOverTheLimitFails) {
  PackageTree tree = minimal_tree();
  // The allowance of four blocks is already exceeded by the five headers: root, src, this file,
  // main.tuvo and the manifest.
  tree.entries["src/big.tuvo"] = Bytes(kMaxTarBytes - 4 * 512, 0);  // headers and zeros push it over
  auto archive = write_package_archive(tree);
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error(), "TUVO_ERR_LIMIT");
}

// --- GNU tar ----------------------------------------------------------------------------------

TEST(ArchiveInterchange, GnuTarListsAndExtractsWhatIsWritten) {
  TempDir d;
  PackageTree tree = full_tree();
  // Adds a path too long for the name field, so that GNU tar has to join prefix and name again.
  const std::string deep = "src/" + std::string(90, 'd');
  tree.entries[deep] = std::nullopt;
  tree.entries[deep + "/" + std::string(60, 'f') + ".tuvo"] = bytes_of("deep");
  auto archive = write_package_archive(tree);
  ASSERT_TRUE(archive.has_value());
  const std::string file = d / "pkg-1.0.0-tuvo.tar.gz";
  write_file(file, text_of(*archive));

  std::string expected_list = "pkg-1.0.0/\n";
  // tar lists directories with a trailing slash. The map's order is expected as the order in the
  // archive.
  for (const auto& [key, contents] : tree.entries) expected_list += "pkg-1.0.0/" + key + (contents ? "\n" : "/\n");
  EXPECT_EQ(run("tar -tzf '" + file + "' 2>&1"), expected_list);

  fs::create_directory(d / "out");
  // Empty output means that tar gave no warning and ended with status 0.
  EXPECT_EQ(run("tar -xzf '" + file + "' -C '" + (d / "out") + "' 2>&1"), "");
  Entries extracted;
  uint64_t total = 0;
  // Collecting the extracted files with the packing function gives entries of the same form, so
  // the two maps can be compared directly.
  ASSERT_TRUE(resolve_package_path(d / "out/pkg-1.0.0", "tuvo.toml", extracted, total).has_value());
  ASSERT_TRUE(resolve_package_path(d / "out/pkg-1.0.0", "src", extracted, total).has_value());
  ASSERT_TRUE(resolve_package_path(d / "out/pkg-1.0.0", "tests", extracted, total).has_value());
  EXPECT_EQ(extracted, tree.entries);
  EXPECT_EQ(fs::status(d / "out/pkg-1.0.0/src/main.tuvo").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(ArchiveInterchange, ReadsAUstarArchiveMadeByGnuTar) {
  TempDir d;
  write_file(d / "pkg-1.0.0/tuvo.toml", kManifest);
  write_file(d / "pkg-1.0.0/src/main.tuvo", "print(1)\n");
  write_file(d / "pkg-1.0.0/tests/t.tuvo", "t\n");
  const std::string file = d / "made.tar.gz";
  // Changing directory first makes the stored names begin with "pkg-1.0.0/", as the reader
  // requires; an absolute argument would put the temporary path into them.
  ASSERT_EQ(run("cd '" + d.path() + "' && tar --format=ustar -czf made.tar.gz pkg-1.0.0 2>&1"), "");
  Bytes bytes = bytes_of(*platform::read_text_file(file));
  auto tree = read_package_archive(bytes);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  // GNU tar writes entries in the order the directory returns them, so the comparison uses the map
  // and not positions in the archive.
  Entries expected = {{"src", std::nullopt},  {"src/main.tuvo", bytes_of("print(1)\n")},
                      {"tests", std::nullopt}, {"tests/t.tuvo", bytes_of("t\n")},
                      {"tuvo.toml", bytes_of(kManifest)}};
  EXPECT_EQ(tree->entries, expected);
}

// --- the reader -------------------------------------------------------------------------------

struct Crafted {
  const char* name;
  Bytes archive;
  std::string message;
};

// Builds one archive for each refusal, changing a valid package in one respect so that no other
// rule should be what stops it. `edited` changes compressed bytes, whereas `with` changes entries
// before they are packed.
std::vector<Crafted> crafted_archives() {
  const std::string unsafe_header = "TUVO_ERR_SCHEMA: unsafe tar header or link";
  const std::string unsafe_path = "TUVO_ERR_SCHEMA: unsafe or duplicate archive path";
  const std::string root_mismatch = "TUVO_ERR_SCHEMA: archive root mismatch";
  const std::string terminator = "TUVO_ERR_SCHEMA: missing terminator or trailing tar data";
  const Bytes good = gz(tar_of(valid_entries()));
  auto edited = [&](std::function<void(Bytes&)> f) {
    Bytes b = good;
    f(b);
    return b;
  };
  // Appends the entry, so the whole valid package comes before it.
  auto add = [](Raw r) { return [r](std::vector<Raw>& e) { e.push_back(r); }; };
  // Inserts at position 2, after the root and src. Those are two headers without bodies, 2 * 512
  // bytes, which is why the header errors below name offset 1024.
  auto first_then = [](Raw r) { return [r](std::vector<Raw>& e) { e.insert(e.begin() + 2, r); }; };
  Raw gnu = file("pkg-1.0.0/src/gnu.tuvo", "x");
  // GNU tar's own format has a space where ustar has the NUL, and a space and a NUL as its
  // version. The reader refuses it although the rest of the header is valid.
  gnu.magic = "ustar ";
  gnu.version = std::string(" \0", 2);
  Raw old = file("pkg-1.0.0/src/old.tuvo", "x");
  // Without any magic the header has the form used before ustar.
  old.magic = std::string(6, '\0');
  old.version = std::string(2, '\0');
  Raw dir_with_size = dir("pkg-1.0.0/src/d/");
  dir_with_size.size = 1;
  Raw huge = file("pkg-1.0.0/src/huge.tuvo", "");
  // One byte more than 256 MiB. There is no body behind it, and the expected error is about the
  // size and not about truncation, so the header alone must be enough to refuse it.
  huge.size = 268435457;
  Raw bad_sum = file("pkg-1.0.0/src/x.tuvo", "x");
  bad_sum.break_checksum = true;
  // A pax header gives the path of the entry after it. Inserted at position 2 it renames the valid
  // source file, so the ".." reaches the reader only through the record.
  Raw pax_evil = raw("pkg-1.0.0/PaxHeaders/x", 'x', pax_record("path", "pkg-1.0.0/../evil.tuvo"));
  Raw global = raw("pax_global_header", 'g', pax_record("comment", "hi"));
  Raw bad_mode = file("pkg-1.0.0/src/x.tuvo", "x");
  bad_mode.mode = "0000 9x";
  Raw empty_uid = file("pkg-1.0.0/src/x.tuvo", "x");
  // Seven NULs leave the field without a digit, which must not be read as 0.
  empty_uid.uid = std::string(7, '\0');
  Raw bad_mtime = file("pkg-1.0.0/src/x.tuvo", "x");
  bad_mtime.mtime = "zzzzzzzzzzz";
  Raw empty_typeflag = file("pkg-1.0.0/src/nul.tuvo", "x");
  empty_typeflag.type = '\0';

  Bytes truncated = tar_of(with([](std::vector<Raw>& e) { e.push_back(file("pkg-1.0.0/src/t.tuvo", std::string(100, 't'))); }), 0);
  // With no zero tail, the archive ends in the block that holds the 100-byte body. Removing that
  // block and putting 10 bytes back cuts the file in mid-body.
  truncated.resize(truncated.size() - 512 + 10);  // 10 of the 100 bytes remain

  // In the container cases, the byte eight from the end is the first of the CRC and the last byte
  // belongs to the length, so one flipped bit sets off one check or the other. The layout cases
  // depend on the positions in `valid_entries`: erasing the first entry drops the root, and
  // removing the last drops the manifest.
  return {
      // Container.
      {"trailing garbage after gzip", edited([](Bytes& b) { b.push_back('x'); }), "TUVO_ERR_SCHEMA: trailing gzip data"},
      {"two gzip members", edited([&](Bytes& b) { b.insert(b.end(), good.begin(), good.end()); }),
       "TUVO_ERR_SCHEMA: trailing gzip data"},
      {"wrong gzip CRC", edited([](Bytes& b) { b[b.size() - 8] ^= 1; }), "TUVO_ERR_IO: gzip: incorrect data check"},
      {"wrong gzip size", edited([](Bytes& b) { b[b.size() - 1] ^= 1; }), "TUVO_ERR_IO: gzip: incorrect length check"},
      {"cut gzip trailer", edited([](Bytes& b) { b.resize(b.size() - 3); }),
       "TUVO_ERR_IO: gzip: unexpected end of compressed data"},
      {"not gzip", bytes_of("plain text, not an archive"), "TUVO_ERR_IO: gzip: incorrect header check"},
      {"empty file", Bytes(), "TUVO_ERR_IO: gzip: unexpected end of compressed data"},
      {"bad header checksum", gz(tar_of(with(first_then(bad_sum)))),
       "TUVO_ERR_IO: tar: header checksum mismatch at offset 1024"},
      {"mode not octal", gz(tar_of(with(first_then(bad_mode)))), "TUVO_ERR_IO: tar: invalid mode field at offset 1024"},
      {"uid empty", gz(tar_of(with(first_then(empty_uid)))), "TUVO_ERR_IO: tar: invalid uid field at offset 1024"},
      {"mtime not octal", gz(tar_of(with(first_then(bad_mtime)))),
       "TUVO_ERR_IO: tar: invalid mtime field at offset 1024"},
      {"no terminator", gz(tar_of(valid_entries(), 0)), terminator},
      {"one zero block only", gz(tar_of(valid_entries(), 512)), terminator},
      {"garbage after terminator", gz([] { Bytes t = tar_of(valid_entries()); t.push_back(1); return t; }()), terminator},
      {"truncated body", gz(truncated), "TUVO_ERR_SCHEMA: truncated archive file"},
      // Entry types.
      {"symbolic link", gz(tar_of(with(add(raw("pkg-1.0.0/src/l.tuvo", '2'))))), unsafe_header},
      {"hard link", gz(tar_of(with(add(raw("pkg-1.0.0/src/h.tuvo", '1'))))), unsafe_header},
      {"character device", gz(tar_of(with(add(raw("pkg-1.0.0/src/c", '3'))))), unsafe_header},
      {"fifo", gz(tar_of(with(add(raw("pkg-1.0.0/src/f", '6'))))), unsafe_header},
      {"global pax header", gz(tar_of(with(first_then(global)))), unsafe_header},
      {"GNU header", gz(tar_of(with(add(gnu)))), unsafe_header},
      {"old-style header", gz(tar_of(with(add(old)))), unsafe_header},
      // Paths.
      {"dot-dot entry", gz(tar_of(with(add(file("pkg-1.0.0/../evil.tuvo", "x"))))), unsafe_path},
      {"leading dot-dot", gz(tar_of(with(first_then(file("../evil.tuvo", "x"))))), unsafe_path},
      {"absolute path", gz(tar_of(with(add(file("/tmp/evil.tuvo", "x"))))), unsafe_path},
      {"doubled slash", gz(tar_of(with(add(file("pkg-1.0.0//x.tuvo", "x"))))), unsafe_path},
      {"pax path with dot-dot", gz(tar_of(with(first_then(pax_evil)))), unsafe_path},
      {"duplicate file", gz(tar_of(with(add(file("pkg-1.0.0/src/main.tuvo", "again"))))), unsafe_path},
      {"directory and file of one name", gz(tar_of(with(add(dir("pkg-1.0.0/src/main.tuvo/"))))), unsafe_path},
      {"path not UTF-8", gz(tar_of(with(add(file("pkg-1.0.0/src/\xFF.tuvo", "x"))))), "TUVO_ERR_SCHEMA: path UTF-8"},
      // Sizes.
      {"directory with size", gz(tar_of(with(add(dir_with_size)))), "TUVO_ERR_SCHEMA: invalid archive size"},
      {"file over 256 MiB", gz(tar_of(with(add(huge)))), "TUVO_ERR_SCHEMA: invalid archive size"},
      // Layout.
      {"no entries", gz(Bytes(1024, 0)), "TUVO_ERR_SCHEMA: one archive root required"},
      {"two roots", gz(tar_of(with(add(dir("other/"))))), "TUVO_ERR_SCHEMA: one archive root required"},
      {"no manifest", gz(tar_of(with([](std::vector<Raw>& e) { e.pop_back(); }))), "TUVO_ERR_SCHEMA: missing manifest"},
      {"manifest as directory",
       gz(tar_of(with([](std::vector<Raw>& e) { e.back() = dir("pkg-1.0.0/tuvo.toml/"); }))),
       "TUVO_ERR_SCHEMA: missing manifest"},
      {"bad manifest",
       gz(tar_of(with([](std::vector<Raw>& e) { e.back().body = "schema = 1\nname = \"pkg\"\n"; }))),
       "TUVO_ERR_SCHEMA: manifest: missing key 'version'"},
      {"root of another version",
       gz(tar_of({dir("pkg-1.0.1/"), dir("pkg-1.0.1/src/"), file("pkg-1.0.1/src/main.tuvo", "x"),
                  file("pkg-1.0.1/tuvo.toml", kManifest)})),
       root_mismatch},
      {"no root directory entry", gz(tar_of(with([](std::vector<Raw>& e) { e.erase(e.begin()); }))), root_mismatch},
      {"no src directory entry", gz(tar_of(with([](std::vector<Raw>& e) { e.erase(e.begin() + 1); }))), root_mismatch},
      {"file outside the tree", gz(tar_of(with(add(file("pkg-1.0.0/README.md", "hi"))))),
       "TUVO_ERR_SCHEMA: file outside package tree"},
      {"directory outside the tree", gz(tar_of(with(add(dir("pkg-1.0.0/docs/"))))),
       "TUVO_ERR_SCHEMA: file outside package tree"},
      {"src-like sibling", gz(tar_of(with(add(file("pkg-1.0.0/src2", "x"))))),
       "TUVO_ERR_SCHEMA: file outside package tree"},
      {"missing parent", gz(tar_of(with(add(file("pkg-1.0.0/src/a/b.tuvo", "x"))))),
       "TUVO_ERR_SCHEMA: missing archive parent"},
      {"parent is a file",
       gz(tar_of(with([](std::vector<Raw>& e) { e.push_back(file("pkg-1.0.0/src/main.tuvo/x", "x")); }))),
       "TUVO_ERR_SCHEMA: missing archive parent"},
      {"tests as file", gz(tar_of(with(add(file("pkg-1.0.0/tests", "x"))))),
       "TUVO_ERR_SCHEMA: tests must be a directory"},
      {"entry file missing",
       gz(tar_of(with([](std::vector<Raw>& e) { e[2].name = "pkg-1.0.0/src/other.tuvo"; }))),
       "TUVO_ERR_SCHEMA: missing package entry"},
      {"entry is a directory",
       gz(tar_of(with([](std::vector<Raw>& e) { e[2] = dir("pkg-1.0.0/src/main.tuvo/"); }))),
       "TUVO_ERR_SCHEMA: missing package entry"},
  };
}

TEST(ArchiveReader, CraftedArchivesGetTheirRefusalAndWriteNothing) {
  TempDir outer;
  fs::create_directory(outer / "inner");
  const fs::path saved = fs::current_path();
  // Working in a nested directory means that a relative name would be created in "inner" and one
  // starting with "../" beside it, and both places are looked at afterwards.
  ASSERT_EQ(::chdir((outer / "inner").c_str()), 0);
  for (const Crafted& c : crafted_archives()) {
    auto r = read_package_archive(c.archive);
    ASSERT_FALSE(r.has_value()) << c.name;
    // The exact message is compared, since an archive refused for the wrong reason would leave the
    // intended check untested.
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
  // Goes back before `outer` is destroyed, because its destructor deletes the directory the
  // process is standing in.
  fs::current_path(saved);
  // Nothing appeared in the working directory or beside it.
  EXPECT_TRUE(fs::is_empty(outer / "inner"));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(outer.path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"inner"});
}

TEST(ArchiveReader, AcceptedVariations) {
  Raw nul_type = file("pkg-1.0.0/src/nul.tuvo", "n");
  nul_type.type = '\0';
  // Both long-name forms apply to the entry right after them, so the "junk" files added in the
  // cases must appear under these names instead.
  Raw renamed = raw("pkg-1.0.0/PaxHeaders/r", 'x', pax_record("path", "pkg-1.0.0/src/long.tuvo"));
  // GNU tar stores the long name as the body of an 'L' entry with a closing NUL, which must not
  // become part of the path.
  Raw long_name = raw("././@LongLink", 'L', "pkg-1.0.0/src/gnu-long.tuvo" + std::string(1, '\0'));
  struct Case {
    const char* name;
    Bytes tar;
    std::vector<std::string> extra_keys;
  };
  // Extra zeros after the terminator are accepted in any amount, even 1124 bytes, which is not a
  // whole number of blocks. The reversed case puts files ahead of their directories, so parents
  // cannot be checked while entries are still being read.
  const Case cases[] = {
      {"ten zero blocks", tar_of(valid_entries(), 10240), {}},
      {"zeros not in whole blocks", tar_of(valid_entries(), 1024 + 100), {}},
      {"typeflag NUL is a file", tar_of(with([&](std::vector<Raw>& e) { e.push_back(nul_type); })), {"src/nul.tuvo"}},
      {"pax path names the entry",
       tar_of(with([&](std::vector<Raw>& e) { e.push_back(renamed); e.push_back(file("junk", "p")); })),
       {"src/long.tuvo"}},
      {"GNU long name names the entry",
       tar_of(with([&](std::vector<Raw>& e) { e.push_back(long_name); e.push_back(file("junk", "g")); })),
       {"src/gnu-long.tuvo"}},
      {"entries in any order", tar_of([] { auto e = valid_entries(); std::reverse(e.begin(), e.end()); return e; }()), {}},
  };
  for (const Case& c : cases) {
    auto r = read_package_archive(gz(c.tar));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    std::vector<std::string> keys;
    for (const auto& [k, v] : r->entries) keys.push_back(k);
    std::vector<std::string> expected = {"src", "src/main.tuvo", "tuvo.toml"};
    expected.insert(expected.end(), c.extra_keys.begin(), c.extra_keys.end());
    // The reader's keys come out of the map sorted, so the expected ones must be sorted once the
    // extras are appended.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected) << c.name;
  }
}

TEST(ArchiveReader, ThousandFilesPassAndTheNextIsTheLimit) {
  // Counting starts at 1 because main.tuvo is the first of `files`, and the manifest comes on top.
  // 999 therefore makes 1000 files in all, and 1000 makes 1001.
  auto archive_with = [](int files) {
    std::vector<Raw> e = valid_entries();
    for (int i = 1; i < files; ++i) e.push_back(file("pkg-1.0.0/src/f" + std::to_string(i), ""));
    return gz(tar_of(e));
  };
  // main.tuvo and tuvo.toml are files too.
  auto ok = read_package_archive(archive_with(999));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto over = read_package_archive(archive_with(1000));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "TUVO_ERR_LIMIT");
}

TEST(ArchiveReader, MoreThan2001EntriesIsTheLimit) {
  // The four standard entries, root included, count towards the limit, so 1997 more directories
  // make exactly 2001. Directories are used because that many files would reach the file limit
  // first.
  auto archive_with = [](int dirs) {
    std::vector<Raw> e = valid_entries();
    for (int i = 0; i < dirs; ++i) e.push_back(dir("pkg-1.0.0/src/d" + std::to_string(i) + "/"));
    return gz(tar_of(e));
  };
  auto ok = read_package_archive(archive_with(2001 - 4));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto over = read_package_archive(archive_with(2002 - 4));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "TUVO_ERR_LIMIT");
}

TEST(ArchiveReader, CompressedSizeLimit) {
  // Exactly 64 MiB passes the size check and fails later, in the decoder.
  Bytes exact(kMaxArchiveBytes, 0);
  auto at_limit = read_package_archive(exact);
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error(), "TUVO_ERR_IO: gzip: incorrect header check");
  // The same zeros with one byte more now give the limit error and not the header error, so the
  // size is checked before decoding starts.
  exact.push_back(0);
  auto over = read_package_archive(exact);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "TUVO_ERR_LIMIT");
}

TEST(ArchiveReader, DecompressedSizeLimit) {
  // Zeros compress to a tiny fraction of their size, so it is the decompressed size that goes over
  // here, by one byte.
  auto over = read_package_archive(gz(Bytes(kMaxTarBytes + 1, 0)));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "TUVO_ERR_LIMIT");
  // A stream of exactly the limit decodes, and is then judged as tar data.
  auto exact = read_package_archive(gz(Bytes(kMaxTarBytes, 0)));
  ASSERT_FALSE(exact.has_value());
  // Zero blocks read as the end of the archive, so the data holds no entries and fails for the
  // missing root, not for its size.
  EXPECT_EQ(exact.error(), "TUVO_ERR_SCHEMA: one archive root required");
}

}  // namespace
}  // namespace tuvo::packages::archive_test
