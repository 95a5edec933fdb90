/*
 * Checks the corpus store against real folders on disk, and the record rules (ids, names, page
 * JSON) without any store. Each store test gets a fresh temporary root from the fixture, with a
 * counting clock and an index manager slot that starts empty, so stamps are predictable and a test
 * decides when a manager appears. Changes go in through the store and are mostly judged by reading
 * the record back, since that shows what was saved rather than what a call returned. Tests that
 * need colliding ids or several threads build their own container over the same folder.
 */
#include "pkg/corpus/container.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/config/production_config.h"
#include "pkg/utils/fs.h"

namespace tolvar::corpus {
namespace {

namespace fs = std::filesystem;

// Each call is one second later, so every stamp can be told apart.
class StepClock {
 public:
  // The first stamp is 1,800,000,000 seconds and 5 nanoseconds, the next 1,800,000,001 seconds and
  // 5 nanoseconds. The odd nanoseconds make a record that drops the fraction of a second fail the
  // comparison of stamps. The counter is a plain int, so one clock serves one thread.
  Timestamp operator()() { return FromUnixNanos((1'800'000'000 + tick_++) * 1'000'000'000LL + 5, 3600); }
  int ticks() const { return tick_; }

 private:
  int tick_ = 0;
};

// Does no indexing: each override notes its verb and the id in `calls`, then gives a fixed answer.
// Tests compare the whole list, which shows the order of the calls and also that no further call
// was made.
class FakeIndexManager : public IndexManager {
 public:
  Result<IndexState> StartIndexing(const std::string& id) override {
    calls.push_back("start " + id);
    IndexState s;
    s.status = "running";
    return s;
  }
  Status PauseIndexing(const std::string& id) override { calls.push_back("pause " + id); return Ok(); }
  Status ClearCompletedIndex(const std::string& id) override {
    calls.push_back("clear " + id);
    // Fails on purpose, so that a test can see whether the store hands a manager's error on with
    // its words unchanged.
    return Fail("clear failed");
  }
  Result<std::optional<IndexState>> GetIndexState(const std::string& id) override {
    calls.push_back("state " + id);
    // Success with nothing inside: the corpus has no index state, which callers must tell apart
    // from a failed call.
    return std::optional<IndexState>();
  }
  std::unique_lock<std::mutex> StopIndexing(const std::string& id) override {
    calls.push_back("stop " + id);
    // A default unique_lock owns no mutex, so whoever receives it holds nothing and has nothing to
    // release.
    return {};
  }
  Result<std::vector<search::SearchResult>> SearchInCorpus(const Context&, const std::string& id, const std::string&,
                                                           int) override {
    calls.push_back("search " + id);
    return std::vector<search::SearchResult>{};
  }

  std::vector<std::string> calls;
};

class CorpusStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the counter separates
    // the tests within one process. Removing the path first clears what an earlier process with
    // the same id may have left.
    static int n = 0;
    root_ = fs::temp_directory_path() / ("corpus-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    // This container serves to create the corpus folder and tell its path. The one under test is
    // built below over the same folder, with the test's clock and manager slot.
    auto c = NewCorpusContainer(config::ProductionConfig(root_.string(), {}));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    dir_ = (*c)->corpus_dir();
    managers_ = std::make_shared<LateRef<IndexManager>>();
    // The clock goes in by reference: with a copy, the store would advance its own counter and
    // `ticks()` here would stay at zero.
    store_ = std::make_unique<CorpusContainer>(dir_, managers_, std::ref(clock_));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Returns a value, so it cannot use ASSERT, which needs a void function. After a failure the
  // test goes on with an empty Corpus, whose id is "", and later failures may only follow from
  // that one.
  Corpus Create(const std::string& name, const std::string& description = "") {
    auto c = store_->CreateCorpus({name, description});
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(Corpus{});
  }
  Corpus Get(const std::string& id) {
    auto c = store_->GetCorpus(id);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(Corpus{});
  }
  // Puts text in place of a record without going through the store, which is how a test gets
  // records the store would not write itself.
  void WriteRecord(const std::string& folder, const std::string& text) {
    fs::create_directories(dir_ / folder);
    ASSERT_TRUE(WriteFileAtomic(dir_ / folder / "config.yaml", text).has_value());
  }

  fs::path root_;
  fs::path dir_;
  // Declared before `store_`, which refers to it: members are destroyed in reverse order, so the
  // clock outlives the store.
  StepClock clock_;
  // Where the store finds its index manager, once a test makes one.
  std::shared_ptr<LateRef<IndexManager>> managers_;
  std::unique_ptr<CorpusContainer> store_;
};

TEST(CorpusRecordTest, IdsFromNames) {
  // Splits an id at its last nine characters, the dash and the eight of the KSUID part, which
  // differ on each call. What stands before them is the slug: "q3-report-final-" and eight
  // characters give "q3-report-final". An id shorter than nine would make `substr` throw.
  auto slug = [](const std::string& name) {
    std::string id = generateCorpusID(name);
    EXPECT_TRUE(std::regex_match(id.substr(id.size() - 9), std::regex("-[0-9A-Za-z]{8}"))) << id;
    return id.substr(0, id.size() - 9);
  };
  struct Case {
    std::string name, slug;
  } cases[] = {
      {"Q3 Report (final)", "q3-report-final"},
      {"  Notes  ", "notes"},
      {"a\tb\nc", "abc"},                       // other white space is dropped, not turned into dashes
      {"\xE6\x97\xA5\xE6\x9C\xAC", ""},         // nothing kept: the id is "-" and the KSUID part
      {"--x--", "x"},
      {"../etc/passwd", "etcpasswd"},
      {std::string(60, 'a'), std::string(50, 'a')},
      {std::string(49, 'a') + "  bcd", std::string(49, 'a')},  // the cut leaves a dash, which goes
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.name), c.slug) << c.name;
  EXPECT_EQ(generateCorpusID("\xE6\x97\xA5").size(), 9u);
}

TEST(CorpusRecordTest, NameRule) {
  // Each round adds one code point of two bytes, so the string is 200 bytes long but 100 code
  // points. Accepting it proves that the limit does not count bytes.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\xC3\xA9";
  EXPECT_TRUE(validateCorpusName(hundred).has_value());
  EXPECT_TRUE(validateCorpusName(std::string(100, 'x')).has_value());
  // Each of these has 101 code points. The one with a leading space would fit once trimmed, so its
  // refusal shows that the length is taken before trimming.
  for (const std::string& bad : {hundred + "e", " " + hundred, std::string(101, 'x')}) {
    auto r = validateCorpusName(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "corpus name cannot exceed 100 characters");
  }
  for (const char* empty : {"", "   ", "\t\n"}) {
    auto r = validateCorpusName(empty);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "corpus name cannot be empty");
  }
}

TEST(CorpusRecordTest, UpdateDataFromThePage) {
  auto all = UpdateCorpusDataFromJson(ParseJson(R"({"name":"n","description":"","embedding_model":"",
      "documents":{"folders":[{"path":"/a","recursive":true}],"urls":[{"url":"u"}]}})").value());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->name, "n");
  // An empty string is a value that was given, not an absent part: the update will blank the
  // field.
  EXPECT_EQ(all->description, "");
  EXPECT_EQ(all->embedding_model, "");
  ASSERT_TRUE(all->documents.has_value());
  EXPECT_EQ(all->documents->folders, (std::vector<FolderEntry>{{"/a", true}}));
  // A list missing inside `documents` reads as empty. It does not mean "leave as it is", which
  // applies to whole parts.
  EXPECT_TRUE(all->documents->files.empty());
  EXPECT_EQ(all->documents->urls, (std::vector<URLEntry>{{"u", std::nullopt}}));

  auto none = UpdateCorpusDataFromJson(ParseJson(R"({"name":null,"documents":null,"other":1})").value());
  ASSERT_TRUE(none.has_value());
  // An optional tests true even when it holds "", so this line proves absence, not emptiness.
  // Null, a missing key and the unknown key "other" all leave the four parts unset.
  EXPECT_FALSE(none->name || none->description || none->documents || none->embedding_model);

  // All four are valid JSON, so the refusal comes from the conversion: a number as name, a number
  // among the files, an array where an object belongs, and a bare string as the whole body.
  for (const char* bad : {R"({"name":5})", R"({"documents":{"files":[1]}})", R"({"documents":[]})", R"("x")"}) {
    EXPECT_FALSE(UpdateCorpusDataFromJson(ParseJson(bad).value()).has_value()) << bad;
  }
}

TEST_F(CorpusStoreTest, CreateWritesTheWholeRecord) {
  Corpus c = Create("  Notes  ", "my notes");
  EXPECT_TRUE(c.id.starts_with("notes-")) << c.id;
  // Only the slug is made from the trimmed name; the name itself is stored as typed.
  EXPECT_EQ(c.name, "  Notes  ");
  EXPECT_EQ(c.created_at, c.updated_at);

  auto text = ReadFile(dir_ / c.id / "config.yaml");
  ASSERT_TRUE(text.has_value());
  // Holds JSON despite its name: the record is read by the store, written out as JSON and parsed
  // again.
  auto yaml = ParseJson(DumpJson(ToJson(Get(c.id))));  // the record as read back
  ASSERT_TRUE(yaml.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : yaml->items()) keys.push_back(k);
  // The keys are compared in order, so moving a field fails this as surely as dropping one.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "created_at", "updated_at", "documents",
                                            "embedding_model"}));
  EXPECT_EQ((*yaml)["documents"], ParseJson(R"({"folders":[],"files":[],"urls":[]})").value());
  EXPECT_EQ((*yaml)["embedding_model"], "");
  EXPECT_EQ((*yaml)["name"], "  Notes  ");
  EXPECT_EQ((*yaml)["created_at"], FormatRFC3339Nano(c.created_at));
  // The file itself holds the empty lists, not absent keys.
  for (const char* key : {"folders:", "files:", "urls:", "embedding_model:"}) {
    EXPECT_NE(text->find(key), std::string::npos) << key << "\n" << *text;
  }
  // Mode 0644. The mask leaves the nine permission bits and drops set-id and sticky bits.
  EXPECT_EQ(fs::status(dir_ / c.id / "config.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  EXPECT_NE(Create("  Notes  ").id, c.id);  // same name, another id
  auto bad = store_->CreateCorpus({"   ", ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "corpus name cannot be empty");
}

TEST_F(CorpusStoreTest, CreateNeverOverwritesACorpusOfTheSameID) {
  std::vector<std::string> ids = {"same-AAAAAAAA", "same-AAAAAAAA", "same-BBBBBBBB"};
  std::size_t next = 0;
  // Ids come from the list in turn, and the last is repeated once the list is used up. The first
  // create takes index 0; the second draws index 1, finds that id taken, and draws index 2,
  // "same-BBBBBBBB".
  CorpusContainer store(dir_, nullptr, Now, [&](std::string_view) { return ids[std::min(next++, ids.size() - 1)]; });
  auto first = store.CreateCorpus({"same", "first"});
  ASSERT_TRUE(first.has_value());
  auto second = store.CreateCorpus({"same", "second"});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->id, "same-BBBBBBBB");
  EXPECT_EQ(store.GetCorpus("same-AAAAAAAA").value().description, "first");

  // This maker gives a taken id each time, so the store has to stop trying at some point and
  // report a failure; an unbounded retry would hang here.
  CorpusContainer stuck(dir_, nullptr, Now, [](std::string_view) { return std::string("same-AAAAAAAA"); });
  auto refused = stuck.CreateCorpus({"same", "third"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("failed to save corpus: ")) << refused.error().message();
  EXPECT_EQ(store.GetCorpus("same-AAAAAAAA").value().description, "first");
}

TEST_F(CorpusStoreTest, SourcesAreAddedOnceAndRemovedByExactPath) {
  Corpus c = Create("src");
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, "/data/a", true).has_value());
  Timestamp after_first = Get(c.id).updated_at;
  // The path alone decides what is a repeat. The first entry stays as it was, so the folder is
  // still recursive below, although this call said false.
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, "/data/a", false).has_value());
  ASSERT_TRUE(store_->AddCorpusFolder(c.id, "/data/a/", false).has_value());  // another text, another entry
  ASSERT_TRUE(store_->AddCorpusFile(c.id, "/f.txt").has_value());
  ASSERT_TRUE(store_->AddCorpusFile(c.id, "/f.txt").has_value());
  ASSERT_TRUE(store_->AddCorpusURL(c.id, "not even a url").has_value());
  Timestamp after_url = Get(c.id).updated_at;
  ASSERT_TRUE(store_->AddCorpusURL(c.id, "not even a url").has_value());

  Corpus got = Get(c.id);
  EXPECT_EQ(got.documents.folders, (std::vector<FolderEntry>{{"/data/a", true}, {"/data/a/", false}}));
  EXPECT_EQ(got.documents.files, std::vector<std::string>{"/f.txt"});
  ASSERT_EQ(got.documents.urls.size(), 1u);
  EXPECT_EQ(got.documents.urls[0].url, "not even a url");
  ASSERT_TRUE(got.documents.urls[0].last_fetched.has_value());
  // Adding an address already stamps `last_fetched`, here with a time later than the first
  // folder's save.
  EXPECT_TRUE(after_first.Before(*got.documents.urls[0].last_fetched));
  EXPECT_EQ(got.updated_at, after_url) << "repeated adds do not save";

  // Counting ticks shows how often the store asked for the time: a remove takes one stamp, even
  // with nothing to remove.
  int ticks = clock_.ticks();
  ASSERT_TRUE(store_->RemoveCorpusFolder(c.id, "/nowhere").has_value());
  Timestamp removed_nothing = Get(c.id).updated_at;
  EXPECT_EQ(clock_.ticks(), ticks + 1);
  EXPECT_TRUE(got.updated_at.Before(removed_nothing)) << "a remove saves also when nothing matched";

  ASSERT_TRUE(store_->RemoveCorpusFolder(c.id, "/data/a").has_value());
  ASSERT_TRUE(store_->RemoveCorpusFile(c.id, "/f.txt").has_value());
  ASSERT_TRUE(store_->RemoveCorpusURL(c.id, "not even a url").has_value());
  got = Get(c.id);
  EXPECT_EQ(got.documents.folders, (std::vector<FolderEntry>{{"/data/a/", false}}));
  EXPECT_TRUE(got.documents.files.empty());
  EXPECT_TRUE(got.documents.urls.empty());

  auto missing = store_->AddCorpusFile("nothing-here", "/x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "corpus not found: nothing-here");
  // A failed add must not leave a new folder behind for the unknown id.
  EXPECT_FALSE(fs::exists(dir_ / "nothing-here"));
}

TEST_F(CorpusStoreTest, UpdateChangesOnlyWhatIsGiven) {
  Corpus c = Create("first", "desc");
  ASSERT_TRUE(store_->AddCorpusFile(c.id, "/keep").has_value());

  UpdateCorpusData model_only;
  model_only.embedding_model = "nomic-embed-text";
  auto u = store_->UpdateCorpus(c.id, model_only);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->name, "first");
  EXPECT_EQ(u->description, "desc");
  EXPECT_EQ(u->documents.files, std::vector<std::string>{"/keep"});
  EXPECT_EQ(Get(c.id).embedding_model, "nomic-embed-text");

  // A good description travels with a bad name. The old description must survive, so an update is
  // applied whole or not at all.
  UpdateCorpusData bad_name;
  bad_name.name = std::string(101, 'n');
  bad_name.description = "changed";
  auto refused = store_->UpdateCorpus(c.id, bad_name);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "corpus name cannot exceed 100 characters");
  EXPECT_EQ(Get(c.id).description, "desc");

  UpdateCorpusData all;
  all.name = "Renamed";
  all.description = "";
  all.embedding_model = "";
  // Documents are replaced as a whole, not merged: the empty file list drops "/keep", added above.
  all.documents = Documents{{{"/d", false}}, {}, {{"https://x", std::nullopt}}};
  u = store_->UpdateCorpus(c.id, all);
  ASSERT_TRUE(u.has_value());
  Corpus got = Get(c.id);
  EXPECT_EQ(got.id, c.id) << "a rename keeps the id";
  EXPECT_EQ(got.name, "Renamed");
  EXPECT_EQ(got.description, "");
  EXPECT_EQ(got.embedding_model, "");
  EXPECT_EQ(got.documents, *all.documents);
  EXPECT_EQ(got.created_at, c.created_at);
  EXPECT_TRUE(c.updated_at.Before(got.updated_at));

  auto missing = store_->UpdateCorpus("gone", all);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "corpus not found: gone");
}

TEST_F(CorpusStoreTest, ListSkipsWhatCannotBeRead) {
  // Made in the reverse of the expected order, so a listing by creation would fail the checks
  // below.
  Corpus b = Create("bbb");
  Corpus a = Create("aaa");
  for (const char* f : {"/1", "/2", "/3"}) ASSERT_TRUE(store_->AddCorpusFile(b.id, f).has_value());
  ASSERT_TRUE(store_->AddCorpusFolder(b.id, "/d1", true).has_value());
  ASSERT_TRUE(store_->AddCorpusFolder(b.id, "/d2", true).has_value());
  fs::create_directories(dir_ / "empty-folder");
  WriteRecord("broken", "id: [unclosed\n");
  WriteRecord("escaping", "id: ../elsewhere\nname: x\n");
  WriteRecord("wrong-kind", "id: w\ncreated_at: yesterday\n");
  ASSERT_TRUE(WriteFileAtomic(dir_ / "stray.yaml", "id: s\n").has_value());

  auto list = store_->ListCorpus();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // Three of the seven entries count: the two made here and "escaping", whose YAML is readable.
  // The empty folder, the broken YAML, the bad date and the stray file are passed over without
  // failing the list.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, a.id);
  EXPECT_EQ((*list)[1].id, b.id);
  EXPECT_EQ((*list)[2].id, "escaping");  // the folder's id, not the file's
  // Three files and two folders.
  EXPECT_EQ((*list)[1].document_count, 5);
  // A count of zero is left out of the JSON, so a reader must take a missing key as zero. With a
  // count there are six keys.
  EXPECT_FALSE(ToJson((*list)[0]).contains("document_count"));
  EXPECT_EQ(ToJson((*list)[1])["document_count"], 5);
  EXPECT_EQ(ToJson((*list)[1]).size(), 6u);

  // An id in the file that is not its folder's is never followed: the
  // folder that was read is the one written.
  auto escaping = store_->GetCorpus("escaping");
  ASSERT_TRUE(escaping.has_value()) << escaping.error().message();
  EXPECT_EQ(escaping->id, "escaping");
  ASSERT_TRUE(store_->AddCorpusFile("escaping", "/kept").has_value());
  EXPECT_FALSE(fs::exists(dir_ / ".." / "elsewhere"));
  EXPECT_NE(ReadFile(dir_ / "escaping" / "config.yaml").value_or("").find("/kept"), std::string::npos);
  EXPECT_TRUE(store_->GetCorpus("broken").error().message().starts_with("failed to parse corpus file: "));
  EXPECT_EQ(store_->GetCorpus("empty-folder").error().message(), "corpus not found: empty-folder");

  // Without the corpus folder itself the listing is an error, not an empty list.
  fs::remove_all(dir_);
  auto gone = store_->ListCorpus();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message().starts_with("failed to read corpus directory: ")) << gone.error().message();
}

TEST_F(CorpusStoreTest, DeleteRemovesEverythingAndEndsTheRunFirst) {
  auto manager = std::make_shared<FakeIndexManager>();
  Corpus c = Create("doomed");
  fs::create_directories(dir_ / c.id / "search_index_voyage-3.5-lite");
  ASSERT_TRUE(WriteFileAtomic(dir_ / c.id / "index_state.yaml", "status: running\n").has_value());
  // The slot is still empty, so there is no run to stop, whatever the state file says. The nested
  // index folder must go as well.
  ASSERT_TRUE(store_->DeleteCorpus(c.id).has_value()) << "works without an index manager";
  EXPECT_FALSE(fs::exists(dir_ / c.id));

  managers_->Fill(manager);
  Corpus d = Create("doomed too");
  ASSERT_TRUE(store_->DeleteCorpus(d.id).has_value());
  EXPECT_FALSE(fs::exists(dir_ / d.id));
  // Compared before the next delete, so that what that one may record does not matter.
  EXPECT_EQ(manager->calls, std::vector<std::string>{"stop " + d.id});
  // Deleting what is not there succeeds, so a delete can be repeated.
  EXPECT_TRUE(store_->DeleteCorpus("never-was").has_value());
  auto again = store_->GetCorpus(d.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrorKind::kNotFound));
}

TEST_F(CorpusStoreTest, IdsThatAreNotOnePathComponentAreRefused) {
  Corpus keep = Create("keep");
  // A record where the id ".." would lead, one level above the corpus folder. Without it, a store
  // that followed such an id would still fail, merely for want of a file.
  ASSERT_TRUE(WriteFileAtomic(root_ / "config.yaml", "id: outside\nname: outside\n").has_value());
  // With a manager attached, a refused StartIndexing can only be due to the id, and the empty call
  // list shows that the id was not passed on.
  auto manager = std::make_shared<FakeIndexManager>();
  managers_->Fill(manager);
  // "", "." and "../corpus" all lead to the corpus folder itself, where a delete would take every
  // corpus with it. The backslash is refused too, though Linux allows it in a file name.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../corpus", keep.id + "/x", "a\\b"}) {
    EXPECT_FALSE(store_->DeleteCorpus(id).has_value()) << id;
    EXPECT_FALSE(store_->GetCorpus(id).has_value()) << id;
    EXPECT_FALSE(store_->UpdateCorpus(id, UpdateCorpusData{}).has_value()) << id;
    EXPECT_FALSE(store_->AddCorpusFile(id, "/f").has_value()) << id;
    EXPECT_FALSE(store_->RemoveCorpusURL(id, "u").has_value()) << id;
    EXPECT_FALSE(store_->StartIndexing(id).has_value()) << id;
  }
  EXPECT_TRUE(manager->calls.empty());
  EXPECT_TRUE(fs::exists(dir_ / keep.id / "config.yaml"));
  EXPECT_TRUE(fs::exists(dir_));
  EXPECT_EQ(ReadFile(root_ / "config.yaml").value_or(""), "id: outside\nname: outside\n");
}

TEST_F(CorpusStoreTest, IndexingIsForwardedOnceAManagerIsAttached) {
  Corpus c = Create("idx");
  EXPECT_EQ(store_->StartIndexing(c.id).error().message(), kIndexManagerNotInitialized);
  EXPECT_EQ(store_->PauseIndexing(c.id).error().message(), kIndexManagerNotInitialized);
  EXPECT_EQ(store_->ClearCompletedIndex(c.id).error().message(), kIndexManagerNotInitialized);
  EXPECT_EQ(store_->GetCurrentIndexStateForPolling(c.id).error().message(), kIndexManagerNotInitialized);

  auto manager = std::make_shared<FakeIndexManager>();
  // The same store works from here on: it looks into the slot when called, so it need not be
  // rebuilt.
  managers_->Fill(manager);
  auto started = store_->StartIndexing(c.id);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->status, "running");
  EXPECT_TRUE(store_->PauseIndexing(c.id).has_value());
  EXPECT_EQ(store_->ClearCompletedIndex(c.id).error().message(), "clear failed");
  auto state = store_->GetCurrentIndexStateForPolling(c.id);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->has_value());
  EXPECT_EQ(manager->calls, (std::vector<std::string>{"start " + c.id, "pause " + c.id, "clear " + c.id,
                                                      "state " + c.id}));
}

TEST_F(CorpusStoreTest, ConcurrentChangesAreNotLost) {
  // StepClock's counter is not atomic, so sharing it between these threads would be a data race.
  CorpusContainer store(dir_);  // the real clock: several threads stamp at once
  auto c = store.CreateCorpus({"busy", ""});
  ASSERT_TRUE(c.has_value());
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> failures = 0;
  {
    // The inner block matters: a jthread joins when destroyed, so all threads are done before the
    // failures and files are counted.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value, as the loop changes it while threads are already running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // No two paths are equal, so none is dropped as a repeat and 8 × 10 = 80 entries must
          // remain. Two adds that read the same record and then both wrote it would lose one.
          std::string p = "/t" + std::to_string(t) + "/" + std::to_string(i);
          // The read after each add would also catch a record seen half written. Failures are
          // counted here and checked once the threads have ended.
          if (!store.AddCorpusFile(c->id, p) || !store.GetCorpus(c->id)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto got = store.GetCorpus(c->id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->documents.files.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(CorpusContainerSetupTest, FolderThatCannotBeMade) {
  fs::path root = fs::temp_directory_path() / ("corpus-setup-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // The root exists and a plain file takes the name "corpus" in it, so making the corpus folder is
  // the step that fails. The fixture is not used, since its SetUp needs that step to succeed.
  fs::create_directories(root);
  ASSERT_TRUE(WriteFileAtomic(root / "corpus", "a file in the way").has_value());
  auto c = NewCorpusContainer(config::ProductionConfig(root.string(), {}));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().message().starts_with("failed to create corpus directory: ")) << c.error().message();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvar::corpus
