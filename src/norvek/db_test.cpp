/*
 * Exercises a document store kept in a folder, and its import, export and default embedding call,
 * by making a change, letting the handles go and opening the folder again, so that what is checked
 * afterwards was read from disk. The brace blocks in the tests are there for that release: a
 * folder still held gives back the live database or refuses the open. Some tests also look at the
 * files directly, build damaged or old-style folders by hand, or install a hook that sees the
 * named stages of an atomic write and can fail, delay or kill there. That hook outlives the scope
 * that sets it, so tests in this process clear it with nullptr before checking the reopened
 * folder. One test is only the child half of another, which starts this binary again as a separate
 * process to be killed.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvek/db.h"
#include "norvek/embedding.h"
#include "norvek/files.h"
#include "norvek/test_support.h"
#include "norvek/vector.h"
#include "pkg/utils/fs.h"
#include "tests/support/fake_http_server.h"

namespace tolvar::norvek {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TableEmbedder;
using testing::TempDir;

Context Bg() { return Context::Background(); }

// Keeps the order of the results, so a comparison with ElementsAre checks the ranking as well as
// the membership.
std::vector<std::string> Ids(const std::vector<Result>& results) {
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.id);
  return ids;
}

// A failed open is recorded as a test failure but does not stop the caller, which gets a null
// pointer. The message is built only when the expectation fails, so error() is not asked of a good
// result.
std::shared_ptr<DB> Open(const fs::path& dir, bool compress = false) {
  auto db = NewPersistentDB(dir.string(), compress);
  EXPECT_TRUE(db) << db.error().message();
  return db ? *db : nullptr;
}

// The three vectors have length 1 (0.6² + 0.8² = 1), and "c" has no metadata. ASSERT_TRUE needs a
// function returning void, and on failure it leaves only Fill, not the calling test.
void Fill(Collection& c) {
  ASSERT_TRUE(c.Add(Bg(), {"a", "b", "c"}, {{1, 0}, {0.6f, 0.8f}, {0, 1}},
                    {{{"project", "p1"}}, {{"project", "p2"}}, {}}, {"first", "second", "third"}));
}

TEST(DBTest, ReopenedDatabaseGivesTheSameAnswers) {
  // Both settings are run because the setting decides the extension of the files, and an open with
  // the other one does not find them.
  for (bool compress : {false, true}) {
    TempDir dir;
    std::vector<Result> before;
    {
      auto db = Open(dir.path(), compress);
      auto c = db->CreateCollection("default", {{"owner", "tests"}}, TableEmbedder({}));
      ASSERT_TRUE(c);
      Fill(**c);
      // A delete and a replace follow the first add, so the reopened folder has to reproduce the
      // final state and not merely the three documents first written.
      ASSERT_TRUE((*c)->Delete(Bg(), {}, {}, {"c"}));
      ASSERT_TRUE((*c)->AddDocument(Bg(), {"b", {{"project", "p2"}}, {0.8f, 0.6f}, "second, again"}));
      // The query favours "a" over "b": the plain dot products are 1 for "a" and 0.8 + 0.2 · 0.6 =
      // 0.92 for "b". The results are kept outside the block to outlive the database.
      before = *(*c)->QueryEmbedding(Bg(), {1, 0.2f}, 2, {}, {});
    }
    const std::string ext = compress ? ".gob.gz" : ".gob";
    // The folder name is written out instead of computed with hash2hex("default"), so a change in
    // how collection folders are named shows up here.
    EXPECT_TRUE(fs::exists(dir.path() / "37a8eec1" / ("00000000" + ext)));
    for (const auto& e : fs::directory_iterator(dir.path() / "37a8eec1")) {
      const std::string name = e.path().filename().string();
      // Besides the collection's record, only segments with the right extension may be there; a
      // leftover temporary file or a file per document would fail this.
      EXPECT_TRUE(name == "00000000" + ext || SegmentSequence(name, ext)) << name;
    }

    auto db = Open(dir.path(), compress);
    // Open already: the same database, and not with the other setting.
    EXPECT_EQ(Open(dir.path(), compress), db);
    // Depends on `db` still being held: the refusal comes from the settings of the open database,
    // not from what is on disk.
    EXPECT_THAT(NewPersistentDB(dir.path().string(), !compress).error().message(),
                HasSubstr("already open with other settings"));
    auto c = db->GetCollection("default", TableEmbedder({}));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->metadata(), (Metadata{{"owner", "tests"}}));
    EXPECT_EQ(c->Count(), 2u);
    auto after = c->QueryEmbedding(Bg(), {1, 0.2f}, 2, {}, {});
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ((*after)[i].id, before[i].id);
      // Exact equality of floats is intended: the stored vectors have to come back so that the
      // same query computes the very same score.
      EXPECT_EQ((*after)[i].similarity, before[i].similarity);
      EXPECT_EQ((*after)[i].content, before[i].content);
      EXPECT_EQ((*after)[i].metadata, before[i].metadata);
    }
    EXPECT_EQ(c->GetByID(Bg(), "b")->content, "second, again");

    // The same folder read with the other setting matches no file name.
    c = nullptr;
    db = nullptr;
    // Possible only because both handles were dropped just above; while they were held, the same
    // open was refused.
    auto other = Open(dir.path(), !compress);
    EXPECT_TRUE(other->ListCollections().empty());
  }
}

// One folder, one writer: a second open in the process gives the first
// database, so two writers never hand out the same file name; another
// process is kept out until the database is dropped.
TEST(DBTest, AFolderIsOpenOnceAtATime) {
  TempDir dir;
  auto db = Open(dir.path() / "db");
  // No "x" is ever created here, so the system could not resolve "x/.." itself. The path has to be
  // tidied, trailing slash included, before it is compared with the folders already open.
  EXPECT_EQ(Open(dir.path() / "x" / ".." / "db/"), db);
  ::symlink((dir.path() / "db").c_str(), (dir.path() / "link").c_str());
  // A link has a different spelling that no tidying of the text can match, so the target of the
  // link has to count.
  EXPECT_EQ(Open(dir.path() / "link"), db);

  // What another process meets: the folder's lock is taken.
  auto lockable = [](const fs::path& p) {
    // A flock belongs to the open file description, not to the process. A fresh open() of the
    // folder therefore conflicts with the database's own lock just as another process would, and
    // one process is enough for the test.
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // LOCK_NB makes a taken lock return at once instead of blocking. If the lock is obtained,
    // closing the descriptor gives it back, so the probe leaves the folder free.
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  };
  EXPECT_FALSE(lockable(dir.path() / "db"));
  db = nullptr;
  EXPECT_TRUE(lockable(dir.path() / "db"));

  fs::create_directory(dir.path() / "held");
  // A bare descriptor plays the other process: it holds the lock without the database code of this
  // process knowing of it, which leads to the "another process" message and not to a shared
  // database.
  int held = ::open((dir.path() / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(NewPersistentDB((dir.path() / "held").string(), false).error().message(),
            "persistence directory is in use by another process: " + (dir.path() / "held").string());
  ::close(held);
  // With the descriptor closed the lock is free, so the earlier refusal must not have left
  // anything behind that blocks this open.
  EXPECT_TRUE(Open(dir.path() / "held"));
  EXPECT_TRUE(Open(dir.path() / "db"));
}

// A database whose last holder just let go still holds the folder's lock
// until it is destroyed; an open at that moment waits for it, never fails.
TEST(DBTest, OpensRacingTheLastReleaseOfTheFolderAllSucceed) {
  TempDir dir;
  const std::string path = (dir.path() / "db").string();
  std::atomic<int> failed{0};
  // The handle dies at the end of each round, so the two threads keep meeting at the moment when
  // one releases the folder and the other opens it. Failures are counted in an atomic and checked
  // after the joins.
  auto churn = [&] {
    for (int i = 0; i < 300; ++i) {
      auto db = NewPersistentDB(path, false);
      if (!db) ++failed;
    }
  };
  std::thread a(churn), b(churn);
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST(DBTest, OpeningPaths) {
  TempDir dir;
  // Combines three things in one path: parents that do not exist yet, a ".." to be folded away
  // and, below, a trailing slash.
  auto fresh = dir.path() / "a" / "b" / ".." / "b" / "db";
  auto db = NewPersistentDB(fresh.string() + "/", false);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->persist_directory(), dir.path() / "a" / "b" / "db");
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "db"));
  // The mask drops special bits such as setgid, leaving rwx for the owner and nothing for group or
  // others.
  EXPECT_EQ(fs::status(dir.path() / "a" / "b" / "db").permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_TRUE(WriteFileAtomic(dir.path() / "file", "x"));
  EXPECT_EQ(NewPersistentDB((dir.path() / "file").string(), false).error().message(),
            "path is not a directory: " + (dir.path() / "file").string());
}

// A folder as earlier versions wrote it: the collection's record and one
// record file per document, named by the digest of its id.
void WriteOldLayout(const fs::path& dir, const std::vector<Document>& docs) {
  const fs::path folder = dir / hash2hex("default");
  // Writes the records straight to disk, past Add and its segments, since the store itself now
  // writes segments. The collection's record has a fixed name, which is how it is told from the
  // document files beside it.
  ASSERT_TRUE(persistToFile(folder / "00000000.gob", CollectionRecord{"default", {}}, false, ""));
  for (const Document& d : docs) ASSERT_TRUE(persistToFile(folder / (hash2hex(d.id) + ".gob"), d, false, ""));
}

const std::vector<Document> kOldDocs = {
    {"a", {{"project", "p1"}}, {1, 0}, "first"}, {"b", {{"project", "p2"}}, {0.6f, 0.8f}, "second"},
    {"c", {}, {0, 1}, "third"}};

TEST(DBTest, DamagedAndStrayFilesOnOpen) {
  TempDir dir;
  WriteOldLayout(dir.path(), kOldDocs);
  auto folder = dir.path() / "37a8eec1";
  // One cut document file and one of garbage: only those two are lost.
  std::string b = *ReadFile(folder / (hash2hex("b") + ".gob"));
  // Three bytes off the end leave a file that starts well and breaks off, unlike the garbage file,
  // which is wrong from its first byte.
  ASSERT_TRUE(WriteFileAtomic(folder / (hash2hex("b") + ".gob"), b.substr(0, b.size() - 3)));
  ASSERT_TRUE(WriteFileAtomic(folder / "ffffffff.gob", "garbage"));
  ASSERT_TRUE(WriteFileAtomic(folder / "notes.txt", "stray"));
  fs::create_directory(folder / "sub");
  fs::create_directory(dir.path() / "emptycollection");
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "top-level-file.gob", "ignored"));
  {
    auto db = Open(dir.path());
    auto c = db->GetCollection("default", nullptr);
    ASSERT_TRUE(c);
    // The folder "emptycollection" is neither listed nor an error, because it holds nothing. A
    // folder with documents but no collection record is treated differently, as the end of this
    // test shows.
    EXPECT_EQ(db->ListCollections().size(), 1u);
    // Three documents less the cut "b". The garbage file, the text file and the subfolder add
    // nothing and do not stop the open.
    EXPECT_EQ(c->Count(), 2u);
    EXPECT_FALSE(c->GetByID(Bg(), "b"));
    // The lost document comes back with the next add of it.
    ASSERT_TRUE(c->AddDocument(Bg(), {"b", {}, {0, 1}, "again"}));
  }
  // Two survivors and the "b" added again; the damaged file does not hide the new copy on the next
  // open.
  EXPECT_EQ(Open(dir.path())->GetCollection("default", nullptr)->Count(), 3u);

  // A damaged collection record leaves the collection without its name.
  ASSERT_TRUE(WriteFileAtomic(folder / "00000000.gob", "broken"));
  EXPECT_THAT(NewPersistentDB(dir.path().string(), false).error().message(),
              HasSubstr("couldn't read collection metadata: couldn't decode object: not a record file"));
  // With the record gone altogether the document files remain, and the open fails with a message
  // of its own instead of skipping the folder as it did with the empty one.
  fs::remove(folder / "00000000.gob");
  EXPECT_EQ(NewPersistentDB(dir.path().string(), false).error().message(),
            "collection metadata file not found: " + folder.string());
}

// Two document ids whose digests share four bytes, so their file names collide.
std::pair<std::string, std::string> CollidingIDs() {
  std::unordered_map<std::string, std::string> seen;
  for (int i = 0;; ++i) {
    std::string id = "id-" + std::to_string(i);
    // emplace leaves the map alone when the digest is already a key and returns the entry found,
    // so `it->second` is the earlier id and `id` the later one. With 32 bits a match is expected
    // after roughly 80,000 ids, and counting up makes the pair the same on every run.
    auto [it, fresh] = seen.emplace(hash2hex(id), id);
    if (!fresh) return {it->second, id};
  }
}

// Document ids whose digests share four bytes get files of their own.
TEST(DBTest, DocumentsWhoseFileNamesCollideStayApart) {
  const auto [first, second] = CollidingIDs();
  // Guards the premise: if the two names differed, the rest of the test would pass without
  // checking a collision.
  ASSERT_EQ(hash2hex(first), hash2hex(second));

  TempDir dir;
  {
    auto db = Open(dir.path());
    auto c = db->CreateCollection("default", {}, TableEmbedder({}));
    ASSERT_TRUE((*c)->AddDocument(Bg(), {first, {}, {1, 0}, "first"}));
    ASSERT_TRUE((*c)->AddDocument(Bg(), {second, {}, {0, 1}, "second"}));
    // Rewriting the second id must replace its own copy and not the one of the first id, which has
    // the same digest. Two documents are therefore expected, not three or one.
    ASSERT_TRUE((*c)->AddDocument(Bg(), {second, {}, {0, 1}, "second, rewritten"}));
  }
  {
    auto c = Open(dir.path())->GetCollection("default", nullptr);
    ASSERT_EQ(c->Count(), 2u);
    EXPECT_EQ(c->GetByID(Bg(), first)->content, "first");
    EXPECT_EQ(c->GetByID(Bg(), second)->content, "second, rewritten");
    // Deletes one of the pair after a reopen, when the store knows the documents only from the
    // files; the open that follows shows the other one untouched.
    ASSERT_TRUE(c->Delete(Bg(), {}, {}, {first}));
  }
  auto c = Open(dir.path())->GetCollection("default", nullptr);
  ASSERT_EQ(c->Count(), 1u);
  EXPECT_EQ(c->GetByID(Bg(), second)->content, "second, rewritten");
}

// The documents a full open of the folder reads (id -> document).
std::map<std::string, Document> ReadBack(const fs::path& dir) {
  std::map<std::string, Document> out;
  auto db = NewPersistentDB(dir.string(), false);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return out;
  auto c = (*db)->GetCollection("default", nullptr);
  // An empty collection returns here, so the query below does not ask for zero results.
  if (!c || c->Count() == 0) return out;
  // The ids are obtained by asking for as many results as there are documents. The query has two
  // components, like the vectors in the folders this helper is used on.
  auto ids = c->QueryEmbedding(Bg(), {1, 0}, static_cast<int>(c->Count()), {}, {});
  EXPECT_TRUE(ids) << ids.error().message();
  for (const Result& r : *ids) out[r.id] = *c->GetByID(Bg(), r.id);
  return out;
}

// A folder open for adding only stores what a full open would (colliding ids
// and rewrites included), keeps nothing in memory, and refuses what would
// need the documents.
TEST(DBTest, AFolderOpenForAddingStoresWhatAFullOpenStores) {
  const auto [first, second] = CollidingIDs();
  const std::vector<Document> before = {{first, {{"k", "1"}}, {1, 0}, "first"}, {"a", {}, {0, 1}, "a"}};
  // The later batch covers three cases: an id whose digest collides with a stored one, a rewrite
  // of a stored id, and a new id. Added to `before` this makes four documents: both colliding ids,
  // "a" and "b".
  const std::vector<Document> after = {
      {second, {{"k", "2"}}, {0.6f, 0.8f}, "second"}, {first, {}, {0, 1}, "first, rewritten"}, {"b", {}, {1, 0}, "b"}};
  TempDir full, adding;
  // Both folders get the same start through a full open. The temporary database is released in
  // each round, so the folder can then be opened in either way.
  for (const fs::path& dir : {full.path(), adding.path()}) {
    auto c = Open(dir)->CreateCollection("default", {{"owner", "tests"}}, TableEmbedder({}));
    ASSERT_TRUE(c);
    for (const auto& d : before) ASSERT_TRUE((*c)->AddDocument(Bg(), d));
  }
  {
    auto c = Open(full.path())->GetCollection("default", nullptr);
    for (const auto& d : after) ASSERT_TRUE(c->AddDocument(Bg(), d));
  }
  {
    auto db = NewPersistentDBForAdding(adding.path().string(), false);
    ASSERT_TRUE(db) << db.error().message();
    auto c = (*db)->GetCollection("default", nullptr);
    ASSERT_TRUE(c);
    // The folder already holds two documents, yet the count is zero, and it stays zero after the
    // add below: this kind of open does not load or keep documents.
    EXPECT_EQ(c->Count(), 0u);
    ASSERT_TRUE(c->AddDocuments(Bg(), after, 2));
    EXPECT_EQ(c->Count(), 0u);
    const std::string refused = "collection is open for adding documents only: default";
    EXPECT_EQ(c->QueryEmbedding(Bg(), {1, 0}, 1, {}, {}).error().message(), refused);
    EXPECT_EQ(c->GetByID(Bg(), "a").error().message(), refused);
    EXPECT_EQ(c->Delete(Bg(), {}, {}, {"a"}).error().message(), refused);
    // While the adding handle is held, a full open cannot share it, since the documents are not in
    // memory. A second open for adding needs no more than the first and gets the same database.
    EXPECT_EQ(NewPersistentDB(adding.path().string(), false).error().message(),
              "persistence directory is open for adding documents only: " + adding.path().string());
    EXPECT_EQ(NewPersistentDBForAdding(adding.path().string(), false).value(), *db);
  }
  const auto stored = ReadBack(full.path());
  // The size is checked first, so that two folders that both read back empty could not pass the
  // comparison that follows.
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_EQ(ReadBack(adding.path()), stored);
  auto c = Open(adding.path())->GetCollection("default", nullptr);
  ASSERT_EQ(c->Count(), 4u);
  EXPECT_EQ(c->GetByID(Bg(), first)->content, "first, rewritten");
  EXPECT_EQ(c->GetByID(Bg(), second)->content, "second");
  // A folder open for every use serves the adding open as it is.
  auto db = Open(adding.path());
  EXPECT_EQ(NewPersistentDBForAdding(adding.path().string(), false).value(), db);
}

// A batch is stored as the segment its records make, in either open, added
// as copies or given up: the same bytes older builds wrote and read.
TEST(DBTest, AStoredBatchIsTheSegmentOfItsRecords) {
  // The batch mixes metadata repeated between documents, a content of 5000 bytes and a document
  // with neither metadata nor content. Its vectors have length 1, so bringing them to unit length
  // must not alter the bytes.
  const std::vector<Document> batch = {
      {"chunk-0", {{"chunk_index", "0"}, {"file_path", "/a/long/path/of/a/file/in/the/corpus.txt"}}, {1, 0}, "first"},
      {"chunk-1", {{"chunk_index", "1"}, {"file_path", "/a/long/path/of/a/file/in/the/corpus.txt"}}, {0.6f, 0.8f},
       std::string(5000, 'x')},
      {"chunk-2", {}, {0, 1}, ""}};
  std::vector<std::string> encoded;
  // Encodes every record before the loop below refers to any of them, so the growing vector cannot
  // move a string that a record already points at.
  for (const Document& d : batch) encoded.push_back(EncodeRecord(d));
  std::vector<SegmentRecord> records;
  for (std::size_t k = 0; k < batch.size(); ++k) records.push_back(SegmentRecord{batch[k].id, encoded[k]});
  const std::string expected = EncodeSegment(records);
  for (const bool adding : {false, true}) {
    for (const bool taken : {false, true}) {
      TempDir dir;
      // The collection is made in a full open whose database is gone by the end of the statement;
      // the open under test then finds it on disk.
      ASSERT_TRUE(Open(dir.path())->CreateCollection("default", {}, TableEmbedder({})));
      std::shared_ptr<DB> db = adding ? NewPersistentDBForAdding(dir.path().string(), false).value() : Open(dir.path());
      auto c = db->GetCollection("default", nullptr);
      ASSERT_TRUE(c);
      std::vector<Document> given = batch;
      // Only the chosen branch is evaluated: either `given` is handed over for the callee to
      // consume, or it is passed as a named object that stays the caller's. `batch` itself is
      // untouched, so the next round starts from the same documents.
      ASSERT_TRUE(taken ? c->AddDocuments(Bg(), std::move(given), 2) : c->AddDocuments(Bg(), given, 2));
      ASSERT_TRUE(db->Sync());
      // The first batch in a fresh collection gets sequence 1. Sync has been called before the
      // read, because an adding open does not sync with each batch.
      auto data = ReadFile(dir.path() / "37a8eec1" / SegmentName(1, ".gob"));
      ASSERT_TRUE(data) << data.error().message();
      EXPECT_EQ(*data, expected) << "adding " << adding << ", taken " << taken;
    }
  }
}

// An empty collection, "default", of a database opened again for adding.
std::pair<std::shared_ptr<DB>, std::shared_ptr<Collection>> EmptyForAdding(const fs::path& dir) {
  // The database that creates the collection lives only until the end of this statement, which
  // frees the folder for the adding open. If that open fails the pair is two null pointers, which
  // callers check with `db && c`.
  EXPECT_TRUE(Open(dir)->CreateCollection("default", {}, TableEmbedder({})));
  auto db = NewPersistentDBForAdding(dir.string(), false);
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  if (!db) return {};
  return {*db, (*db)->GetCollection("default", nullptr)};
}

// A batch stored while a sync is under way does not wait for it, and is
// left for the next sync: the one under way makes durable only what was
// stored before it began.
TEST(DBTest, BatchesStoredDuringASyncGoOnAndAreSyncedNext) {
  TempDir dir;
  auto [db, c] = EmptyForAdding(dir.path());
  ASSERT_TRUE(db && c);
  ASSERT_TRUE(c->AddDocuments(Bg(), {{"a", {}, {1, 0}, "a"}}, 1));
  std::mutex mu;
  std::condition_variable cv;
  int syncs = 0;
  bool added = false, added_during_sync = false;
  // Runs inside Sync, on the syncing thread. The first sync is held here until the main thread has
  // stored its second batch; returning true lets the write go on.
  tolvar::testing::SetAtomicWriteHook([&](std::string_view stage) {
    if (stage != "sync") return true;
    std::unique_lock lock(mu);
    if (++syncs == 1) {
      cv.notify_all();
      // Waiting releases the mutex, so the main thread can get on. If storing had to wait for this
      // sync, `added` could not become true; the five seconds then end the standstill and leave
      // the result false instead of hanging the test.
      added_during_sync = cv.wait_for(lock, std::chrono::seconds(5), [&] { return added; });
    }
    return true;
  });
  std::thread syncing([&] { EXPECT_TRUE(db->Sync()); });
  {
    std::unique_lock lock(mu);
    // Makes sure the first sync has really reached the hook before the next batch is stored;
    // otherwise that batch might be taken up by the same sync.
    cv.wait(lock, [&] { return syncs == 1; });
  }
  ASSERT_TRUE(c->AddDocuments(Bg(), {{"b", {}, {0, 1}, "b"}}, 1));
  {
    std::lock_guard lock(mu);
    added = true;
    cv.notify_all();
  }
  syncing.join();
  EXPECT_TRUE(added_during_sync) << "the store waited for the sync";
  EXPECT_TRUE(db->Sync());
  // One sync for batch "a" and one for "b". The call after this finds nothing pending and leaves
  // the count at two.
  EXPECT_EQ(syncs, 2) << "the batch stored meanwhile is synced by the next sync";
  EXPECT_TRUE(db->Sync());
  EXPECT_EQ(syncs, 2);
  // The hook refers to locals of this test, so it has to go before they do.
  tolvar::testing::SetAtomicWriteHook(nullptr);
  // Both handles are given up, since a folder held for adding refuses the full open that follows.
  db.reset();
  c.reset();
  auto all = Open(dir.path())->GetCollection("default", nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Count(), 2u);
}

// Open for adding, batches are stored whole without a sync each; the
// database's Sync makes them durable together and reports a sync that fails.
TEST(DBTest, BatchesAddedAreMadeDurableTogetherBySync) {
  TempDir dir;
  auto [db, c] = EmptyForAdding(dir.path());
  ASSERT_TRUE(db && c);
  int syncs = 0;
  bool fail_sync = false;
  tolvar::testing::SetAtomicWriteHook([&](std::string_view stage) {
    if (stage != "sync") return true;
    ++syncs;
    // Returning false makes the sync stage fail, which is how the error path is reached without a
    // faulty disk.
    return !fail_sync;
  });
  ASSERT_TRUE(c->AddDocuments(Bg(), {{"a", {}, {1, 0}, "a"}, {"b", {}, {0, 1}, "b"}}, 2));
  ASSERT_TRUE(c->AddDocuments(Bg(), {{"c", {}, {1, 0}, "c"}}, 2));
  EXPECT_EQ(syncs, 0) << "no sync per batch";
  fail_sync = true;
  auto failed = db->Sync();
  ASSERT_FALSE(failed) << "a failed sync is reported";
  EXPECT_THAT(failed.error().message(), HasSubstr("couldn't persist documents to"));
  fail_sync = false;
  // The failed Sync must have kept the batches on its list. The count shows it: one call for the
  // failure and one for the retry, although two batches were pending each time.
  EXPECT_TRUE(db->Sync()) << "the batches are synced again after a failure";
  EXPECT_EQ(syncs, 2);
  EXPECT_TRUE(db->Sync());
  EXPECT_EQ(syncs, 2) << "nothing new, nothing to sync";
  tolvar::testing::SetAtomicWriteHook(nullptr);
  db.reset();
  c.reset();
  auto all = Open(dir.path())->GetCollection("default", nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Count(), 3u);
}

TEST(DBTest, AFailedFileWriteKeepsTheDocumentInMemory) {
  TempDir dir;
  auto db = Open(dir.path());
  auto c = db->CreateCollection("default", {}, TableEmbedder({}));
  ASSERT_TRUE(c);
  // Failing just the rename means the data was written under a temporary name but does not appear
  // under its final one, the point where leftovers would be most likely.
  tolvar::testing::SetAtomicWriteHook([](std::string_view stage) { return stage != "rename"; });
  auto s = (*c)->AddDocument(Bg(), {"a", {}, {1, 0}, "kept"});
  tolvar::testing::SetAtomicWriteHook(nullptr);
  ASSERT_FALSE(s);
  const auto path = dir.path() / "37a8eec1" / SegmentName(1, ".gob");
  EXPECT_THAT(s.error().message(), HasSubstr("couldn't persist document to \"" + path.string() + "\": couldn't create file: "));
  // The error reports the failed write only: the document is already in memory and stays readable
  // until the database is closed.
  EXPECT_EQ((*c)->GetByID(Bg(), "a")->content, "kept");
  EXPECT_FALSE(fs::exists(path));
  // Nothing half-written is left for the next open.
  c = Fail("released");
  // Assigning an error to `c` dropped the collection it held. With `db` gone too, the next open
  // reads the folder, where the document never arrived, hence the count of zero.
  db = nullptr;
  EXPECT_EQ(Open(dir.path())->GetCollection("default", nullptr)->Count(), 0u);
}

// The documents of batch `b` of the kill test.
std::vector<Document> KillBatch(int b) {
  std::vector<Document> docs;
  for (int k = 0; k < 10; ++k) {
    // Everything follows from `b` and `k`, so parent and child build equal batches without
    // exchanging them. Document 2 of batch 1 is "b1-2" with vector {2, 3, 1}; the added ones avoid
    // zeros, and as the vectors are not of length 1 they show whether normalising took place.
    docs.push_back({fmt::format("b{}-{}", b, k), {{"batch", std::to_string(b)}},
                    {float(b + 1), float(k + 1), 1}, fmt::format("batch {} doc {}", b, k)});
  }
  return docs;
}
// Serves as an index and as a count: batch 3 is the one that dies, so batches 0, 1 and 2, three in
// number, are stored before it.
constexpr int kKillBatch = 3;

// The child half of the next test: adds batches to the folder named in the
// environment, saying on the given descriptor when each one is stored, and
// dies by SIGKILL at the given stage of one batch's durable writes.
TEST(DBKillChild, AddBatchesUntilKilled) {
  // Without the variable this is an ordinary run of the suite, and the endless loop below must not
  // start.
  const char* dir = std::getenv("TOLVAR_KILL_DB_DIR");
  if (!dir) GTEST_SKIP() << "run by DBTest.AKilledBatchLosesNothingStoredAndTearsNothing";
  // Static, so that the hook, a lambda that captures nothing, can use these values.
  static std::string stage = std::getenv("TOLVAR_KILL_STAGE");
  static int at = std::atoi(std::getenv("TOLVAR_KILL_AT"));
  static std::atomic<int> batch{0};
  static std::atomic<int> seen{0};
  const int ack = std::atoi(std::getenv("TOLVAR_KILL_ACK_FD"));
  tolvar::testing::SetAtomicWriteHook([](std::string_view s) {
    // The order of the conditions matters: `seen` advances only for the wanted stage within the
    // wanted batch, so with `at` 1 the first such call dies. SIGKILL cannot be handled, so no
    // destructor or cleanup runs.
    if (batch.load() == kKillBatch && s == stage && seen.fetch_add(1) + 1 == at) ::raise(SIGKILL);
    return true;
  });
  auto db = std::getenv("TOLVAR_KILL_ADDING")[0] == '1' ? NewPersistentDBForAdding(dir, false)
                                                        : NewPersistentDB(dir, false);
  ASSERT_TRUE(db);
  auto c = (*db)->GetOrCreateCollection("default", {}, TableEmbedder({}));
  ASSERT_TRUE(c);
  for (int b = 0;; ++b) {
    // Set before the add, because the hook fires during it and compares this number.
    batch.store(b);
    ASSERT_TRUE((*c)->AddDocuments(Bg(), KillBatch(b), 4));
    std::string line = fmt::format("{}\n", b);
    // Reported only after AddDocuments has returned, and written straight to the pipe without a
    // buffer, so a line already sent survives the kill. At most one batch can thus be on disk
    // without having been reported.
    ASSERT_EQ(::write(ack, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

// A process killed at any point of a batch's writes loses no batch it was
// told is stored, and leaves no file that cannot be read: the batch under
// way is there whole or not at all.
TEST(DBTest, AKilledBatchLosesNothingStoredAndTearsNothing) {
  struct Case {
    std::string stage;  // empty: killed from outside once three batches are stored
    int at;             // the call of that stage in the batch that dies
    bool adding;
    int kept_of_last;   // documents of the dying batch found afterwards; -1: any
  };
  // There is no "sync" case with `adding` set, because that open does not sync while adding and
  // the child would never reach the stage.
  const std::vector<Case> cases = {
      {"write", 1, false, 0}, {"sync", 1, false, 0}, {"rename", 1, false, 0}, {"write", 1, true, 0},
      {"rename", 1, true, 0}, {"", 0, false, -1},    {"", 0, true, -1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("stage '{}' call {} adding {}", tc.stage, tc.at, tc.adding));
    TempDir dir;
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child replaces itself with a fresh run of this binary, limited to the child test,
    // instead of going on in a copy of the parent. The write end of the pipe stays open across
    // exec, so its number can be passed in the environment. _exit is reached only if exec fails,
    // and its code is then caught by the check of the status.
    if (pid == 0) {
      ::close(acks[0]);
      ::setenv("TOLVAR_KILL_DB_DIR", dir.path().c_str(), 1);
      ::setenv("TOLVAR_KILL_STAGE", tc.stage.c_str(), 1);
      ::setenv("TOLVAR_KILL_AT", std::to_string(tc.at).c_str(), 1);
      ::setenv("TOLVAR_KILL_ADDING", tc.adding ? "1" : "0", 1);
      ::setenv("TOLVAR_KILL_ACK_FD", std::to_string(acks[1]).c_str(), 1);
      ::execl("/proc/self/exe", "norvek_test", "--gtest_filter=DBKillChild.*", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(acks[1]);
    // The parent has closed its own write end just before; otherwise the loop below would not see
    // the end of the pipe when the child dies.
    FILE* from = ::fdopen(acks[0], "r");
    int stored = 0;
    char line[32];
    while (std::fgets(line, sizeof line, from) != nullptr) {
      // The line holds an index, so "2" means that three batches are stored.
      stored = std::atoi(line) + 1;
      // The child keeps running until the signal arrives, so more lines may follow this one. The
      // loop reads them up to the end of the pipe, and `stored` may exceed three in these cases.
      if (tc.stage.empty() && stored == kKillBatch) ::kill(pid, SIGKILL);
    }
    std::fclose(from);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Ensures the child died by the signal: a failed assertion or a failed exec in it would end
    // the process with an exit code instead.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    if (!tc.stage.empty()) {
      ASSERT_EQ(stored, kKillBatch);
    }
    ASSERT_GE(stored, kKillBatch);

    // Looks at the raw files before any database opens the folder, since an open skips damaged
    // files and would hide them.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (!entry.is_regular_file()) continue;
      if (SegmentSequence(entry.path().filename().string(), ".gob")) {
        EXPECT_TRUE(DecodeSegment(*ReadFile(entry.path()))) << entry.path();
        continue;
      }
      // What is left to check are document files of their own; other extensions and the
      // collection's record are passed over.
      if (entry.path().extension() != ".gob" || entry.path().filename() == "00000000.gob") continue;
      Document doc;
      EXPECT_TRUE(readFromFile(entry.path(), doc, "")) << entry.path();
    }
    auto db = Open(dir.path());
    ASSERT_TRUE(db);
    auto c = db->GetCollection("default", TableEmbedder({}));
    ASSERT_TRUE(c);
    for (int b = 0; b < stored; ++b) {
      for (const Document& d : KillBatch(b)) {
        auto got = c->GetByID(Bg(), d.id);
        ASSERT_TRUE(got) << d.id;
        EXPECT_EQ(got->content, d.content);
        // The store returns the vector brought to unit length, so {1, 1, 1} is compared as about
        // {0.577, 0.577, 0.577}.
        EXPECT_EQ(got->embedding, normalizeVector(d.embedding));
      }
    }
    int kept = 0;
    // Numbering starts at 0, so the batch with index `stored` is the one that was under way, the
    // only one that may be present without a report.
    for (const Document& d : KillBatch(stored)) {
      auto got = c->GetByID(Bg(), d.id);
      if (!got) continue;
      ++kept;
      EXPECT_EQ(got->content, d.content);
    }
    if (tc.kept_of_last >= 0) {
      EXPECT_EQ(kept, tc.kept_of_last);
    }
    // Applies to the kills from outside too, where the moment is open: the batch is one segment,
    // so ten documents or none. After a kill at a stage with three batches stored, the count is 3
    // · 10 + 0 = 30.
    EXPECT_TRUE(kept == 0 || kept == 10) << kept;
    EXPECT_EQ(c->Count(), static_cast<std::size_t>(stored * 10 + kept));
  }
}

// A segment that does not check out whole (cut, emptied by a crash of the
// machine, a byte changed, written over) is skipped whole on open, never
// half-read; the other segments stay, and what was lost comes back with its
// next add.
TEST(DBTest, ATornSegmentIsSkippedWhole) {
  struct Damage {
    std::string what;
    std::function<std::string(std::string)> apply;
  };
  // The cases differ in what gives them away: cuts change the length, while flipping one bit in
  // the middle keeps it, so only a check of the contents can notice that one.
  const std::vector<Damage> damages = {
      {"cut at the end", [](std::string b) { return b.substr(0, b.size() - 3); }},
      {"cut inside a record", [](std::string b) { return b.substr(0, b.size() / 2); }},
      {"emptied", [](std::string) { return std::string(); }},
      {"a byte changed", [](std::string b) { b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x20); return b; }},
      {"written over", [](std::string) { return std::string("garbage"); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    TempDir dir;
    {
      auto c = Open(dir.path())->CreateCollection("default", {}, TableEmbedder({}));
      ASSERT_TRUE(c);
      ASSERT_TRUE((*c)->AddDocuments(Bg(), KillBatch(0), 2));
      ASSERT_TRUE((*c)->AddDocuments(Bg(), KillBatch(1), 2));
    }
    // Two batches make two segments, so number 2 is batch 1 and batch 0 must stay readable.
    const fs::path seg = dir.path() / "37a8eec1" / SegmentName(2, ".gob");
    ASSERT_TRUE(WriteFileAtomic(seg, d.apply(*ReadFile(seg))));
    {
      auto c = Open(dir.path())->GetCollection("default", nullptr);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->Count(), 10u);
      for (const Document& doc : KillBatch(0)) EXPECT_TRUE(c->GetByID(Bg(), doc.id)) << doc.id;
      for (const Document& doc : KillBatch(1)) EXPECT_FALSE(c->GetByID(Bg(), doc.id)) << doc.id;
      ASSERT_TRUE(c->AddDocuments(Bg(), KillBatch(1), 2));
    }
    // Ten kept and ten added again. The damaged file must not get in the way of the new copies on
    // this further open.
    EXPECT_EQ(Open(dir.path())->GetCollection("default", nullptr)->Count(), 20u);
  }
}

// A folder of the one-file-per-document layout opens as it is; what is added
// or replaced afterwards goes to segments, and the record files of replaced
// and deleted documents go, so nothing old comes back on a later open. Open
// for adding, a replace leaves the old file until a full open deletes or
// replaces the document; the later copy counts meanwhile.
TEST(DBTest, AnOldLayoutFolderOpensAndTakesAddsReplacesAndDeletes) {
  TempDir dir;
  WriteOldLayout(dir.path(), kOldDocs);
  const fs::path folder = dir.path() / "37a8eec1";
  auto old_file = [&](const std::string& id) { return folder / (hash2hex(id) + ".gob"); };
  {
    auto c = Open(dir.path())->GetCollection("default", TableEmbedder({}));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Count(), 3u);
    EXPECT_EQ(c->GetByID(Bg(), "b")->content, "second");
    // One batch with a new id and a replaced one: both go to a segment, and the replace has to
    // remove the record file of "a" as well.
    ASSERT_TRUE(c->AddDocuments(Bg(), {{"d", {}, {1, 0}, "fourth"}, {"a", {}, {1, 0}, "first, again"}}, 2));
    ASSERT_TRUE(c->Delete(Bg(), {}, {}, {"c"}));
  }
  EXPECT_FALSE(fs::exists(old_file("a"))) << "replaced";
  EXPECT_FALSE(fs::exists(old_file("c"))) << "deleted";
  EXPECT_TRUE(fs::exists(old_file("b")));
  {
    auto db = NewPersistentDBForAdding(dir.path().string(), false);
    ASSERT_TRUE(db) << db.error().message();
    auto c = (*db)->GetCollection("default", nullptr);
    ASSERT_TRUE(c);
    // "b" still has its own record file here, so from now on the folder holds two copies of it,
    // the older one with project "p2".
    ASSERT_TRUE(c->AddDocuments(Bg(), {{"b", {{"project", "p3"}}, {0, 1}, "second, again"}, {"e", {}, {0, 1}, "fifth"}},
                                2));
  }
  auto docs = ReadBack(dir.path());
  // "a", "b", "d" and "e"; the two copies of "b" count as one document.
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs["a"].content, "first, again");
  EXPECT_EQ(docs["b"].content, "second, again");
  EXPECT_EQ(docs["d"].content, "fourth");
  EXPECT_EQ(docs["e"].content, "fifth");
  {
    auto c = Open(dir.path())->GetCollection("default", nullptr);
    // The filter matches only the newer copy, whose project is "p3". The old file says "p2" and
    // has to go all the same, or the next open would bring the old "b" back.
    ASSERT_TRUE(c->Delete(Bg(), {{"project", "p3"}}, {}, {}));
  }
  EXPECT_FALSE(fs::exists(old_file("b"))) << "the older copy goes with the document";
  docs = ReadBack(dir.path());
  EXPECT_EQ(docs.size(), 3u);
  EXPECT_FALSE(docs.contains("b"));
}

// Deleting documents that live in segments writes each segment again without
// them and removes a segment left empty; replaced copies never come back,
// whether the replace was made open for every use or open for adding.
TEST(DBTest, DeletesAndReplacesOfDocumentsInSegmentsLast) {
  TempDir dir;
  const fs::path folder = dir.path() / "37a8eec1";
  {
    auto c = Open(dir.path())->CreateCollection("default", {}, TableEmbedder({}));
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->AddDocuments(Bg(), KillBatch(0), 2));
    ASSERT_TRUE((*c)->AddDocuments(Bg(), KillBatch(1), 2));
    // The ids lie in both segments, so one delete has to rewrite two files.
    ASSERT_TRUE((*c)->Delete(Bg(), {}, {}, {"b0-1", "b0-2", "b1-3"}));
    // The new copy carries no "batch" metadata, which keeps it out of reach of the delete by batch
    // further down.
    ASSERT_TRUE((*c)->AddDocument(Bg(), {"b0-4", {}, {0, 1, 0}, "replaced"}));
  }
  {
    auto c = Open(dir.path())->GetCollection("default", nullptr);
    ASSERT_TRUE(c);
    // 20 documents less 3 deleted; the replace of "b0-4" does not change the number.
    EXPECT_EQ(c->Count(), 17u);
    for (const char* gone : {"b0-1", "b0-2", "b1-3"}) EXPECT_FALSE(c->GetByID(Bg(), gone)) << gone;
    EXPECT_EQ(c->GetByID(Bg(), "b0-4")->content, "replaced");
    // Matches the seven documents left of batch 0 in the first segment: ten less the two deleted
    // and the replaced one. That leaves 17 - 7 = 10, nine of batch 1 and the new "b0-4".
    ASSERT_TRUE(c->Delete(Bg(), {{"batch", "0"}}, {}, {}));
  }
  EXPECT_FALSE(fs::exists(folder / SegmentName(1, ".gob"))) << "nothing was left in it";
  EXPECT_TRUE(fs::exists(folder / SegmentName(2, ".gob")));
  {
    auto c = Open(dir.path())->GetCollection("default", nullptr);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Count(), 10u);
    EXPECT_EQ(c->GetByID(Bg(), "b0-4")->content, "replaced");
  }
  {
    auto db = NewPersistentDBForAdding(dir.path().string(), false);
    ASSERT_TRUE(db) << db.error().message();
    auto c = (*db)->GetCollection("default", nullptr);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->AddDocuments(Bg(), {{"b1-0", {}, {1, 1, 1}, "b1-0, again"}}, 1));
  }
  {
    auto c = Open(dir.path())->GetCollection("default", nullptr);
    ASSERT_TRUE(c);
    // Still ten, though "b1-0" is now stored twice; the copy in the later segment counts.
    EXPECT_EQ(c->Count(), 10u);
    EXPECT_EQ(c->GetByID(Bg(), "b1-0")->content, "b1-0, again");
    // Has to remove both copies. If only the later one went, the next open would find the earlier
    // one and count ten instead of nine.
    ASSERT_TRUE(c->Delete(Bg(), {}, {}, {"b1-0"}));
  }
  auto c = Open(dir.path())->GetCollection("default", nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Count(), 9u);
  EXPECT_FALSE(c->GetByID(Bg(), "b1-0")) << "the older copy in the earlier segment went too";
}

TEST(DBTest, CollectionsAreMadeFetchedAndDropped) {
  TempDir dir;
  auto db = Open(dir.path());
  EXPECT_EQ(db->CreateCollection("", {}, nullptr).error().message(), "collection name is empty");
  // A name that is not there gives a null pointer, not an error, unlike the empty name above.
  EXPECT_EQ(db->GetCollection("none", nullptr), nullptr);
  auto made = db->GetOrCreateCollection("docs", {{"m", "1"}}, TableEmbedder({}));
  ASSERT_TRUE(made);
  auto again = db->GetOrCreateCollection("docs", {}, nullptr);
  ASSERT_TRUE(again);
  // The same object comes back, and the empty metadata and null function of the second call do not
  // matter once the collection exists.
  EXPECT_EQ(*again, *made);
  ASSERT_TRUE((*made)->AddDocument(Bg(), {"x", {}, {1}, ""}));

  ASSERT_TRUE(db->CreateCollection("other", {}, TableEmbedder({})));
  EXPECT_EQ(db->ListCollections().size(), 2u);
  ASSERT_TRUE(db->DeleteCollection("docs"));
  // Deleting an unknown name counts as success, so a delete can be repeated.
  ASSERT_TRUE(db->DeleteCollection("unknown"));
  EXPECT_FALSE(fs::exists(dir.path() / hash2hex("docs")));
  EXPECT_EQ(db->GetCollection("docs", nullptr), nullptr);

  ASSERT_TRUE(db->Reset());
  EXPECT_TRUE(db->ListCollections().empty());
  EXPECT_TRUE(fs::is_directory(dir.path()));
  // Reset removes the contents, the folder of "other" included, but leaves the database's own
  // folder in place.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DBTest, ExportAndImportWithCompressionAndEncryption) {
  TempDir dir;
  auto source = NewDB();
  auto c = source->CreateCollection("default", {{"k", "v"}}, TableEmbedder({}));
  Fill(**c);
  ASSERT_TRUE(source->CreateCollection("skipped", {}, TableEmbedder({})));
  const std::string key(32, '\x07');
  auto file = (dir.path() / "export.gob.gz.enc").string();
  ASSERT_TRUE(source->ExportToFile(file, true, key, {"default"}));
  EXPECT_THAT(source->Export(file, true, "short").error().message(),
              HasSubstr("couldn't export DB: encryption key must be 32 bytes long"));

  {
    auto target = Open(dir.path() / "db");
    // The wrong key has the right length, so it passes the length check and fails only when
    // decrypting, a different error from the short key above.
    EXPECT_THAT(target->Import(file, std::string(32, 'x')).error().message(),
                HasSubstr("couldn't read file: couldn't decrypt data"));
    EXPECT_EQ(target->Import((dir.path() / "none").string(), key).error().message(),
              "file doesn't exist: " + (dir.path() / "none").string());
    ASSERT_TRUE(target->Import(file, key));
    // Only "default" was named in the export, and the two failed imports before this added
    // nothing.
    EXPECT_EQ(target->ListCollections().size(), 1u);
  }
  // The target was released at the end of the block, so this shows that an import is written to
  // the folder and not just to memory.
  auto reopened = Open(dir.path() / "db");
  auto imported = reopened->GetCollection("default", TableEmbedder({}));
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->metadata(), (Metadata{{"k", "v"}}));
  auto got = imported->QueryEmbedding(Bg(), {1, 0}, 3, {}, {});
  ASSERT_TRUE(got);
  // Against {1, 0} the scores are 1, 0.6 and 0, which gives this order.
  EXPECT_THAT(Ids(*got), ElementsAre("a", "b", "c"));

  std::stringstream stream;
  ASSERT_TRUE(source->ExportToWriter(stream, false, "", {}));
  auto memory = NewDB();
  // The empty list in the export above took both collections, so here it is the list given to the
  // import that picks one of the two.
  ASSERT_TRUE(memory->ImportFromReader(stream, "", {"skipped"}));
  EXPECT_EQ(memory->ListCollections().size(), 1u);
  std::stringstream junk("not an export");
  EXPECT_THAT(memory->ImportFromReader(junk, "", {}).error().message(), HasSubstr("couldn't read stream: "));
}

TEST(DefaultEmbeddingTest, PostsTheTextAndReturnsTheFirstVector) {
  fake_http::FakeHttpServer server;
  server.Enqueue("POST", "/v1/embeddings",
                 fake_http::Reply::Text(200, R"({"data":[{"embedding":[0.25,-1]},{"embedding":[9]}]})"));
  ::setenv("OPENAI_API_KEY", "test-key", 1);
  auto embed = NewEmbeddingFuncDefault(server.base_url() + "/v1");
  auto v = embed(Bg(), "hello");
  ASSERT_TRUE(v) << v.error().message();
  // The vector is returned as the server sent it, not scaled to unit length; 0.25 and -1 are exact
  // in binary, so plain equality holds. The second vector in the reply is ignored.
  EXPECT_EQ(*v, (Embedding{0.25f, -1}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer test-key");
  // Compares the whole text of the body, so the order of the fields and the absence of others are
  // checked as well.
  EXPECT_EQ(reqs[0].body, R"({"input":"hello","model":"text-embedding-3-small"})");

  server.Enqueue("POST", "/v1/embeddings", fake_http::Reply::Text(401, R"({"error":"bad key"})"));
  auto failed = embed(Bg(), "hello");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("401"));
  // The status belongs in the message, but the key sent in the header must not end up in it, as
  // error messages are often logged.
  EXPECT_THAT(failed.error().message(), ::testing::Not(HasSubstr("test-key")));
  ::unsetenv("OPENAI_API_KEY");
}

}  // namespace
}  // namespace tolvar::norvek
