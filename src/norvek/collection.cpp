/*
 * Keeps documents and their embedding vectors in memory, optionally mirrored to files in one
 * folder, and answers nearest-vector queries by scanning the slots. Adds pass through prepared,
 * which makes or normalises the vector, then storeBatch, which writes a batch as one segment file
 * and, unless the collection is open for adding only, updates the table. index_ maps an id to a
 * slot that docs_ and vectors_ share, all guarded by documents_lock_. Stores and deletes take the
 * write_locks_ stripes first and documents_lock_ after them. Queries hold documents_lock_ shared
 * while threads score separate ranges of slots.
 */
#include "norvek/collection.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "norvek/files.h"
#include "norvek/vector.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/fs.h"
#include "pkg/utils/thread_pool.h"

namespace tolvar::norvek {
namespace {

constexpr std::string_view kContains = "$contains";
constexpr std::string_view kNotContains = "$not_contains";

// documentMatchesFilters skips an operator it doesn't know, which would let every document
// through, so Delete and queryEmbedding call this first. An empty filter passes.
bool OperatorsSupported(const Metadata& where_document) {
  return std::all_of(where_document.begin(), where_document.end(),
                     [](const auto& kv) { return kv.first == kContains || kv.first == kNotContains; });
}

// One scored document. The slot is valid only while documents_lock_ is held, since eraseLocked
// moves entries between slots.
struct DocSim {
  std::size_t slot;
  float similarity;
};

// `a` ranks below `b` in the kept set; NaN ranks below every number, so a
// NaN hit never keeps a real one out.
bool Weaker(float a, float b) { return (std::isnan(a) && !std::isnan(b)) || a < b; }

// Of equal similarities the later slot ranks lower: the order of one scan
// through the slots, so the kept set and its order are the same however the
// scan is split over threads.
bool Below(const DocSim& x, const DocSim& y) {
  // Asking Weaker both ways leaves only equal similarities, or two NaNs, for the slot to decide.
  // Slots are distinct, so no two hits ever tie: at 0.8 each, slot 7 ranks below slot 3.
  if (Weaker(x.similarity, y.similarity)) return true;
  if (Weaker(y.similarity, x.similarity)) return false;
  return x.slot > y.slot;
}

// The n best seen so far; the root is the weakest kept. An entry replaces the
// root only when it ranks above it, so of equal ones the first stays.
class TopN {
 public:
  // n must be above zero before Admits is called, because it reads the root of a full set;
  // queryEmbedding refuses n_results <= 0.
  explicit TopN(std::size_t n) : n_(n) {}

  void Add(DocSim e) {
    // The standard heap puts the greatest element at the front, so the arguments are swapped to
    // bring the lowest ranked there instead.
    auto cmp = [](const DocSim& x, const DocSim& y) { return Below(y, x); };
    if (heap_.size() < n_) {
      heap_.push_back(e);
      std::push_heap(heap_.begin(), heap_.end(), cmp);
    } else if (n_ > 0 && Below(heap_.front(), e)) {
      // pop_heap moves the weakest entry to the back, where it is overwritten, and push_heap
      // restores the order. With n = 2 and 0.9 and 0.5 kept, adding 0.7 drops 0.5.
      std::pop_heap(heap_.begin(), heap_.end(), cmp);
      heap_.back() = e;
      std::push_heap(heap_.begin(), heap_.end(), cmp);
    }
  }

  // Cheap test before Add: false when `sim` cannot enter a full set.
  bool Admits(float sim) const { return heap_.size() < n_ || !Weaker(sim, heap_.front().similarity); }

  // No more than n_ entries are ever kept, so a short range reserves less than n_ and a long one
  // doesn't reserve beyond it.
  void Reserve(std::size_t k) { heap_.reserve(std::min(k, n_)); }
  const std::vector<DocSim>& entries() const { return heap_; }

  // Strongest first, NaN last, equal ones by slot.
  std::vector<DocSim> Sorted() && {
    // The same swapped order as in Add, which for a sort means strongest first. The result is
    // moved out, so the set is spent afterwards.
    std::sort(heap_.begin(), heap_.end(), [](const DocSim& x, const DocSim& y) { return Below(y, x); });
    return std::move(heap_);
  }

 private:
  std::size_t n_;
  std::vector<DocSim> heap_;
};

// First error wins; recording one stops the other workers.
class FirstError {
 public:
  // The error is kept under the lock, while the flag is only a hint to stop early; it carries no
  // data, so relaxed order is enough.
  void Record(Error e) {
    std::lock_guard lock(mu_);
    if (!err_) {
      err_ = std::move(e);
      stop_.store(true, std::memory_order_relaxed);
    }
  }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  // Moves the error out, so call it once, after the workers have finished.
  std::optional<Error> Take() {
    std::lock_guard lock(mu_);
    return std::move(err_);
  }

 private:
  std::mutex mu_;
  std::optional<Error> err_;
  std::atomic<bool> stop_{false};
};

// A query's scan is cut into whole blocks, at least kMinChunk documents a
// piece and about kChunksPerCpu pieces per processor: threads that start late
// or get preempted then leave little work at the end for the others to wait on.
constexpr std::size_t kMinChunk = 16 * kBlockDocs;
constexpr std::size_t kChunksPerCpu = 32;
// The block scan advances by kBlockDocs, so there a check happens only at offsets that are
// multiples of both numbers.
constexpr std::size_t kCancelCheckEvery = 1024;

// Shared by every collection in the process. A query reads it once as its scan starts, so a change
// affects later scans only.
std::atomic<std::size_t> query_threads{0};

}  // namespace

void internal::SetQueryThreads(std::size_t threads) { query_threads.store(threads, std::memory_order_relaxed); }

// All conditions must hold. A metadata key the document lacks counts as an empty value, so a
// filter asking for "" also matches documents without the key. An empty search text is found in
// any content: $contains then passes everything and $not_contains nothing.
bool documentMatchesFilters(const Document& doc, const Metadata& where, const Metadata& where_document) {
  for (const auto& [k, v] : where) {
    auto it = doc.metadata.find(k);
    std::string_view have = it == doc.metadata.end() ? std::string_view() : std::string_view(it->second);
    if (have != v) return false;
  }
  for (const auto& [op, v] : where_document) {
    bool contains = doc.content.find(v) != std::string::npos;
    if (op == kContains && !contains) return false;
    if (op == kNotContains && contains) return false;
  }
  return true;
}

Collection::Collection(std::string name, Metadata metadata, EmbeddingFunc embed,
                       std::filesystem::path persist_directory, bool compress)
    : name_(std::move(name)),
      metadata_(std::move(metadata)),
      persist_directory_(std::move(persist_directory)),
      compress_(compress),
      embed_(std::move(embed)) {
  // A folder may hold segments already (a collection made again over one):
  // new ones come after them.
  if (persist_directory_.empty()) return;
  // A folder that can't be read just ends the loop, leaving next_segment_ as far as it got. Files
  // whose names aren't segment names are passed over.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(persist_directory_, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto seq = SegmentSequence(it->path().filename().string(), ext())) {
      // One past the highest number found: with segments 3 and 7 present the next is 8, whatever
      // order the folder lists them in.
      next_segment_ = std::max(next_segment_, *seq + 1);
    }
  }
}

// With an empty db_directory the collection lives in memory only. Otherwise its folder is named
// after a hash of the name, and the metadata file must be written before the collection is handed
// out.
tolvar::Result<std::shared_ptr<Collection>> Collection::newCollection(std::string name, const Metadata& metadata,
                                                                      EmbeddingFunc embed,
                                                                      const std::filesystem::path& db_directory,
                                                                      bool compress) {
  std::filesystem::path dir;
  // The hash is taken here because name is moved into the constructor on the next statement.
  if (!db_directory.empty()) dir = db_directory / hash2hex(name);
  std::shared_ptr<Collection> c(new Collection(std::move(name), metadata, std::move(embed), dir, compress));
  if (!dir.empty()) {
    if (auto s = c->persistMetadata(); !s) return std::unexpected(s.error());
  }
  return c;
}

// Starts without name, metadata or embedding function; setLoadedMetadata, putLoaded and
// loadSegment fill in what the files hold, and setEmbedFunc can supply the function.
std::shared_ptr<Collection> Collection::loaded(std::filesystem::path folder, bool compress) {
  return std::shared_ptr<Collection>(new Collection("", {}, nullptr, std::move(folder), compress));
}

// Writes both fields without a lock, so no other thread may be using the collection yet.
void Collection::setLoadedMetadata(std::string name, Metadata metadata) {
  name_ = std::move(name);
  metadata_ = std::move(metadata);
}

void Collection::putLoaded(Document doc, std::string file) {
  std::unique_lock lock(documents_lock_);
  // Two files hold one id: the later one read wins, the other is an older copy.
  if (auto it = index_.find(doc.id); it != index_.end() && !docs_[it->second]->file.empty() &&
                                     docs_[it->second]->file != file) {
    // shadowed_ remembers the older files of an id so that a later store or delete can remove the
    // id from them too. If "a" is read from segment 1 and then segment 2, the table points to 2
    // and shadowed_["a"] holds 1.
    shadowed_[doc.id].push_back(docs_[it->second]->file);
  }
  putLocked(std::move(doc), file);
}

// A segment that can't be read or decoded is logged and skipped, and loading goes on without its
// documents. The file itself is left as it is.
void Collection::loadSegment(const std::string& file) {
  const std::filesystem::path path = persist_directory_ / file;
  auto data = ReadFile(path);
  if (!data) {
    TLOG("couldn't read segment: {}: {}", path.string(), data.error());
    return;
  }
  auto records = DecodeSegment(*data);
  if (!records) {
    TLOG("couldn't read segment: {}: {}", path.string(), records.error());
    return;
  }
  // Every record is decoded before any is taken: a segment counts whole or not at all.
  std::vector<Document> docs(records->size());
  for (std::size_t k = 0; k < records->size(); ++k) {
    const SegmentRecord& r = (*records)[k];
    auto plain = openRecord(std::string(r.bytes), "");
    tolvar::Status s = plain ? DecodeRecord(*plain, docs[k]) : tolvar::Status(std::unexpected(plain.error()));
    // The id stands both in the segment's own entry and inside the record. dropCopies goes by the
    // former and the table by the latter, so the two must agree.
    if (s && (docs[k].id.empty() || docs[k].id != r.id)) s = Fail("document ID does not match the segment's");
    if (!s) {
      TLOG("couldn't read segment: {}: record {}: {}", path.string(), k, s.error());
      return;
    }
  }
  for (Document& d : docs) putLoaded(std::move(d), file);
}

// Needs documents_lock_ held exclusively. A known id keeps its slot and has document, file name
// and vector replaced; a new one is appended. An empty file name means that nothing on disk holds
// the document.
void Collection::putLocked(Document doc, const std::string& file) {
  // The vector is taken out of the document, since storeVectorLocked decides whether it lives in
  // the shared blocks or in the entry.
  Embedding v = std::move(doc.embedding);
  doc.embedding = Embedding{};
  std::size_t slot;
  if (auto it = index_.find(doc.id); it != index_.end()) {
    slot = it->second;
    docs_[slot]->doc = std::move(doc);
    docs_[slot]->file = file;
  } else {
    slot = docs_.size();
    // The id is copied into the index before the document is moved into its entry on the next
    // line.
    index_.emplace(doc.id, slot);
    docs_.push_back(std::make_unique<Entry>(Entry{std::move(doc), file, false}));
    // The blocks must have room for the new slot before its vector is set or cleared.
    vectors_.Resize(docs_.size());
  }
  storeVectorLocked(slot, std::move(v));
}

// Puts a vector into the blocks if it has their dimension, otherwise into the entry, marked by
// own_vector. own_vectors_ counts the marked entries, and queryEmbedding may take its block-only
// path only when that count is zero.
void Collection::storeVectorLocked(std::size_t slot, Embedding v) {
  Entry& e = *docs_[slot];
  // Undoes the previous state of the slot first, so that a replaced document isn't counted twice
  // and the test below sees this slot as not owning a vector.
  if (e.own_vector) {
    --own_vectors_;
    e.own_vector = false;
    e.doc.embedding = Embedding{};
  }
  // The blocks take the dimension of the first vector they hold.
  if (!v.empty() && v.size() != vectors_.dim() && docs_.size() - own_vectors_ == 1) {
    // The test above means that no other slot has its vector in the blocks, so nothing is lost by
    // changing the dimension. With three documents of which the other two own theirs, 3 - 2 = 1
    // and the blocks are reset; with two documents and none owning, 2 - 0 = 2 and a vector of
    // another length goes to its entry.
    vectors_.Reset(v.size());
    vectors_.Resize(docs_.size());
  }
  if (!v.empty() && v.size() == vectors_.dim()) {
    vectors_.Set(slot, v);
    return;
  }
  // Reached by an empty vector or one of another length. The slot is cleared so that the blocks
  // hold no leftover of the document that was here before.
  vectors_.Clear(slot);
  e.doc.embedding = std::move(v);
  e.own_vector = true;
  ++own_vectors_;
}

// Gives a full copy with the vector put back, so the caller may use it after releasing
// documents_lock_. The lock must be held during the call, at least shared.
Document Collection::documentAtLocked(std::size_t slot) const {
  const Entry& e = *docs_[slot];
  Document d = e.doc;
  if (!e.own_vector) d.embedding = vectors_.Get(slot);
  return d;
}

// Besides naming new files, this is what SegmentSequence is given to tell segments from other
// files.
std::string Collection::ext() const { return compress_ ? ".gob.gz" : ".gob"; }
std::string Collection::metadataFileName() const { return "00000000" + ext(); }

tolvar::Status Collection::persistMetadata() const {
  return persistToFile(persist_directory_ / metadataFileName(), CollectionRecord{name_, metadata_}, compress_, "");
}

// Returns a copy, so the function runs without embed_mu_ held, and setEmbedFunc can replace it
// while a call is under way.
EmbeddingFunc Collection::embedFunc() const {
  std::lock_guard lock(embed_mu_);
  return embed_;
}

bool Collection::hasEmbedFunc() const {
  std::lock_guard lock(embed_mu_);
  return static_cast<bool>(embed_);
}

void Collection::setEmbedFunc(EmbeddingFunc embed) {
  std::lock_guard lock(embed_mu_);
  embed_ = std::move(embed);
}

tolvar::Status Collection::sync() {
  // One sync at a time, so that one returning finds every batch stored
  // before it durable, not taken by another still syncing.
  std::lock_guard one(sync_mu_);
  std::vector<std::string> names;
  bool parents_synced = false;
  {
    std::unique_lock lock(documents_lock_);
    if (unsynced_.empty() || persist_directory_.empty()) return Ok();
    // Takes the whole list, so that names stored from here on belong to the next sync.
    names.swap(unsynced_);
    parents_synced = parents_synced_;
  }
  // Stores go on while the files are synced: the lock is not held across
  // the syncs. Only the files this collection wrote, not its whole file
  // system: other programs' pending writes must not be waited for.
  std::vector<std::filesystem::path> files;
  files.reserve(names.size());
  for (const std::string& f : names) files.push_back(persist_directory_ / f);
  std::vector<std::filesystem::path> folders = {persist_directory_};
  // parents_synced_ turns true only after a sync succeeds, so the upper folders are included until
  // then and left out later.
  if (!parents_synced) {
    // The database's folder and the one holding it may be new as well.
    folders.push_back(persist_directory_.parent_path());
    folders.push_back(persist_directory_.parent_path().parent_path());
  }
  auto s = SyncWrittenFiles(files, folders);
  std::unique_lock lock(documents_lock_);
  // On failure the names go back in front of those added meanwhile, and parents_synced_ keeps its
  // value, so a retry covers the same ground.
  if (!s) {
    // Tried again by the next sync, before the files stored since.
    unsynced_.insert(unsynced_.begin(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    return Fail(Wrap(s.error(), fmt::format("couldn't persist documents to {}", Quote(persist_directory_.string()))));
  }
  parents_synced_ = true;
  return Ok();
}

// While adding_, storeBatch writes files without entering the documents into the table, if there
// is a folder. Reads and deletes are refused because they would work on an incomplete table.
tolvar::Status Collection::refusedWhileAdding() const {
  if (!adding_) return Ok();
  return Failf("collection is open for adding documents only: {}", name_);
}

// Removes an entry by moving the last one into its slot, so slots stay dense. Erasing "a" from a,
// b, c leaves c in slot 0 and b in slot 1. Any slot number taken earlier may then be wrong. Needs
// documents_lock_ exclusively, and leaves files and shadowed_ to the caller.
void Collection::eraseLocked(const std::string& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  std::size_t slot = it->second;
  if (docs_[slot]->own_vector) --own_vectors_;
  index_.erase(it);
  const std::size_t last = docs_.size() - 1;
  if (slot != last) {
    docs_[slot] = std::move(docs_.back());
    // The moved entry needs its new slot in the index, or lookups of its id would run past the end
    // or hit another document.
    index_[docs_[slot]->doc.id] = slot;
    if (docs_[slot]->own_vector) {
      // The moved entry brings its own vector, so the erased document's vector must not remain in
      // the blocks.
      vectors_.Clear(slot);
    } else {
      vectors_.Move(last, slot);
    }
  }
  vectors_.Clear(last);
  docs_.pop_back();
  vectors_.Resize(docs_.size());
  // With no documents left, the dimension is forgotten and the next vector sets it.
  if (docs_.empty()) vectors_.Reset(0);
}

// Makes a document ready for storeBatch: it has an id and a vector. No collection lock is held
// while the embedding function runs, so a slow one blocks neither stores nor queries. A given
// vector wins over making one from the content.
tolvar::Result<Document> Collection::prepared(const Context& ctx, Document&& doc) const {
  // `doc` is moved from only once it is ready: a failure leaves it whole.
  if (doc.id.empty()) return Fail("document ID is empty");
  if (doc.embedding.empty() && doc.content.empty()) {
    return Fail("either document embedding or content must be filled");
  }
  if (doc.embedding.empty()) {
    EmbeddingFunc embed = embedFunc();
    if (!embed) return Fail("couldn't create embedding of document: no embedding function");
    auto v = embed(ctx, doc.content);
    if (!v) return Fail(Wrap(v.error(), "couldn't create embedding of document"));
    doc.embedding = std::move(*v);
  } else if (!isNormalized(doc.embedding)) {
    // The scan scores by dot product, which equals the cosine only for vectors of length 1. A
    // given (3, 4) is stored as (0.6, 0.8).
    doc.embedding = normalizeVector(doc.embedding);
  }
  return std::move(doc);
}

tolvar::Status Collection::AddDocument(const Context& ctx, const Document& doc) {
  // Works on a copy, since prepared moves from its argument.
  auto ready = prepared(ctx, Document(doc));
  if (!ready) return Fail(ready.error());
  std::vector<Document> one;
  one.push_back(std::move(*ready));
  return storeBatch(std::move(one));
}

// Stores prepared documents as one segment. New data is written before older copies are dropped,
// so a stop in between leaves an id in two files, which putLoaded sorts out, and not in none.
tolvar::Status Collection::storeBatch(std::vector<Document> batch) {
  // Every store and delete in flight finishes first, and none starts
  // meanwhile, so table and files change in the same order for every id.
  std::array<std::unique_lock<std::mutex>, kWriteStripes> order;
  // Delete takes the stripes in the same ascending order, so the two can't deadlock. They stay
  // held to the end, through the file writes and dropCopies.
  for (std::size_t i = 0; i < kWriteStripes; ++i) order[i] = std::unique_lock(write_locks_[i]);
  // Of an id given twice the last one stays, as if stored one after the other.
  {
    // For ids a, b, a the map holds a = 2 and b = 1, so b and the second a remain, in that order.
    // The loop over the table below relies on this: a repeated id would find the new segment as
    // its own older copy and have it dropped from there. The keys view ids inside batch and must
    // not be looked up once its documents are moved.
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t k = 0; k < batch.size(); ++k) last.insert_or_assign(batch[k].id, k);
    if (last.size() != batch.size()) {
      std::vector<bool> keep(batch.size());
      for (const auto& [id, k] : last) keep[k] = true;
      std::vector<Document> unique;
      unique.reserve(last.size());
      for (std::size_t k = 0; k < batch.size(); ++k) {
        if (keep[k]) unique.push_back(std::move(batch[k]));
      }
      batch = std::move(unique);
    }
  }
  if (batch.empty()) return Ok();
  if (persist_directory_.empty()) {
    std::unique_lock lock(documents_lock_);
    for (Document& d : batch) putLocked(std::move(d), std::string());
    return Ok();
  }
  std::string data;
  if (compress_) {
    std::vector<std::string> ids, bytes;
    ids.reserve(batch.size());
    bytes.reserve(batch.size());
    for (const Document& d : batch) {
      // Each record is sealed on its own, so dropCopies can leave one out of a segment and write
      // the others back unopened. A failure here returns before the table or any file has changed.
      auto sealed = sealRecord(EncodeRecord(d), compress_, "");
      if (!sealed) return Fail(Wrap(sealed.error(), "couldn't encode or write object"));
      ids.push_back(d.id);
      bytes.push_back(std::move(*sealed));
    }
    std::vector<SegmentRecord> records(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) records[k] = SegmentRecord{ids[k], bytes[k]};
    data = EncodeSegment(records);
  } else {
    // Plain records go straight into the segment: no copy of each on its own.
    std::size_t expected = 0;
    for (const Document& d : batch) {
      // An estimate of the size; the id counts twice because it stands in the segment entry and in
      // the record. An id of 10 bytes, 1000 bytes of content and 768 floats without metadata give
      // 20 + 1000 + 3072 + 128 = 4220.
      expected += 2 * d.id.size() + d.content.size() + d.embedding.size() * sizeof(float) + 128;
      for (const auto& [k, v] : d.metadata) expected += k.size() + v.size() + 4;
    }
    SegmentWriter segment(expected);
    for (const Document& d : batch) segment.Add(d);
    data = std::move(segment).Finish();
  }
  std::string file;
  std::vector<std::pair<std::string, std::string>> replaced;  // (file, id) of the copies the batch replaces
  {
    std::unique_lock lock(documents_lock_);
    // The number is used up even if the write fails, so no later batch of this collection gets the
    // same name.
    file = SegmentName(next_segment_++, ext());
    if (!adding_) {
      for (Document& d : batch) {
        // The old file name and the id are noted before putLocked overwrites the one and takes the
        // other. Older copies recorded in shadowed_ join the list and are then forgotten there.
        if (auto it = index_.find(d.id); it != index_.end() && !docs_[it->second]->file.empty()) {
          replaced.emplace_back(docs_[it->second]->file, d.id);
        }
        if (auto sh = shadowed_.find(d.id); sh != shadowed_.end()) {
          for (std::string& f : sh->second) replaced.emplace_back(std::move(f), d.id);
          shadowed_.erase(sh);
        }
        // The table changes before the file is written, so queries can already see the batch while
        // it is on its way to disk, and keep seeing it if the write fails.
        putLocked(std::move(d), file);
      }
    }
  }
  const std::filesystem::path path = persist_directory_ / file;
  tolvar::Status s = CreateDirectories(persist_directory_, 0700);
  if (s) {
    const FileWrite write{path, data};
    // While adding, the file is only listed in unsynced_ afterwards, and sync makes it durable
    // later, together with others.
    s = adding_ ? WriteFilesWhole(std::span(&write, 1), 0644) : WriteFileAtomic(path, data, 0644);
  }
  if (!s) {
    // The older copies are still the ones on disk.
    std::unique_lock lock(documents_lock_);
    // Recording them again lets a later store or delete of the same id still remove these copies.
    for (auto& [f, id] : replaced) shadowed_[id].push_back(std::move(f));
    return Fail(Wrap(Wrap(s.error(), "couldn't create file"),
                     fmt::format("couldn't persist document to {}", Quote(path.string()))));
  }
  if (adding_) {
    std::unique_lock lock(documents_lock_);
    unsynced_.push_back(std::move(file));
    return Ok();
  }
  // The batch is durable: the copies it replaces can go.
  return dropCopies(replaced);
}

// Removes the given (file, id) copies from disk. A file that isn't a segment is deleted outright;
// segments are grouped first, so (s1, a), (s1, b), (s2, c) rewrites s1 once. It takes no lock:
// callers hold the write stripes, which keep other stores and deletes off the files, and Delete
// calls it with documents_lock_ held as well.
tolvar::Status Collection::dropCopies(const std::vector<std::pair<std::string, std::string>>& copies) {
  std::map<std::string, std::unordered_set<std::string>> by_segment;
  for (const auto& [f, id] : copies) {
    if (SegmentSequence(f, ext())) {
      by_segment[f].insert(id);
      continue;
    }
    const auto path = persist_directory_ / f;
    if (auto s = removeFile(path); !s) {
      return Fail(Wrap(s.error(), fmt::format("couldn't remove document at {}", Quote(path.string()))));
    }
  }
  for (const auto& [f, ids] : by_segment) {
    const auto path = persist_directory_ / f;
    auto removed = [&](tolvar::Status s) -> tolvar::Status {
      if (s) return s;
      return Fail(Wrap(s.error(), fmt::format("couldn't remove document at {}", Quote(path.string()))));
    };
    struct stat st;
    // A segment may not exist although the table names it, for instance when its write failed
    // after the table was changed. There is nothing to remove then.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto data = ReadFile(path);
    if (!data) return removed(Fail(data.error()));
    // A torn segment was read as nothing: nothing of it to remove.
    auto records = DecodeSegment(*data);
    if (!records) continue;
    std::vector<SegmentRecord> kept;
    for (const SegmentRecord& r : *records) {
      if (!ids.contains(std::string(r.id))) kept.push_back(r);
    }
    // None of the ids was in this segment, so the file needn't be written again.
    if (kept.size() == records->size()) continue;
    // A segment without records is deleted; otherwise the remaining ones replace the file.
    if (auto s = removed(kept.empty() ? removeFile(path) : WriteFileAtomic(path, EncodeSegment(kept), 0644)); !s) {
      return s;
    }
  }
  return Ok();
}

tolvar::Status Collection::AddDocuments(const Context& ctx, const std::vector<Document>& docs, int concurrency) {
  // Checked before the copy below, so bad arguments don't cost one. The temporary vector then
  // selects the overload that moves.
  if (docs.empty()) return Fail("documents slice is nil or empty");
  if (concurrency < 1) return Fail("concurrency must be at least 1");
  return AddDocuments(ctx, std::vector<Document>(docs), concurrency);
}

tolvar::Status Collection::AddDocuments(const Context& ctx, std::vector<Document>&& docs, int concurrency) {
  if (docs.empty()) return Fail("documents slice is nil or empty");
  if (concurrency < 1) return Fail("concurrency must be at least 1");
  // The vectors are made up to `concurrency` at a time; what was made before
  // the first failure is then stored as one batch of durable writes.
  auto [child, cancel] = WithCancel(ctx);
  FirstError first;
  // Results sit at the index of their input, so the batch keeps the caller's order however the
  // threads run, and the last of two equal ids wins as storeBatch promises. Each worker writes
  // only slots it claimed, so no lock is needed.
  std::vector<std::optional<Document>> ready(docs.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      // Hands each index to exactly one worker.
      std::size_t i = next.fetch_add(1);
      if (i >= docs.size() || child.Done()) return;
      auto r = prepared(child, std::move(docs[i]));
      if (!r) {
        // The id can still be read because prepared moves from the document only on success. The
        // error is recorded before cancel, so failures that the cancelling causes in other workers
        // don't take its place.
        first.Record(Wrap(r.error(), fmt::format("couldn't add document '{}'", docs[i].id)));
        cancel();
      } else {
        ready[i] = std::move(*r);
      }
    }
  };
  {
    // Helpers only for vectors still to be made: normalising given ones
    // costs less than starting a thread.
    const auto to_embed = static_cast<std::size_t>(
        std::count_if(docs.begin(), docs.end(), [](const Document& d) { return d.embedding.empty(); }));
    // The calling thread counts as one worker. Concurrency 8 with 3 vectors to make gives 3
    // workers, so 2 helpers; with none to make, the caller works alone.
    std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(concurrency), std::max<std::size_t>(to_embed, 1));
    // The helpers are joined at the end of this block, so ready and first are read below with no
    // worker left running.
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < workers; ++t) helpers.emplace_back(work);
    work();
  }
  cancel();
  std::vector<Document> batch;
  batch.reserve(docs.size());
  for (auto& r : ready) {
    if (r) batch.push_back(std::move(*r));
  }
  tolvar::Status stored = batch.empty() ? Ok() : storeBatch(std::move(batch));
  // A failed preparation is reported even though the other documents were stored, and it goes
  // before an error from storing.
  if (auto e = first.Take()) return Fail(std::move(*e));
  return stored;
}

// Takes the documents as parallel columns. Either embeddings or contents may be left out, and
// metadatas too, but a column that is given must have one value for each id.
tolvar::Status Collection::AddConcurrently(const Context& ctx, const std::vector<std::string>& ids,
                                           const std::vector<Embedding>& embeddings,
                                           const std::vector<Metadata>& metadatas,
                                           const std::vector<std::string>& contents, int concurrency) {
  if (ids.empty()) return Fail("ids are empty");
  if (embeddings.empty() && contents.empty()) return Fail("either embeddings or contents must be filled");
  if (!embeddings.empty() && embeddings.size() != ids.size()) {
    return Fail("ids and embeddings must have the same length");
  }
  if (!metadatas.empty() && metadatas.size() != ids.size()) {
    return Fail("when metadatas is not empty it must have the same length as ids");
  }
  if (!contents.empty() && contents.size() != ids.size()) return Fail("ids and contents must have the same length");
  if (concurrency < 1) return Fail("concurrency must be at least 1");
  std::vector<Document> docs(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    docs[i].id = ids[i];
    if (!metadatas.empty()) docs[i].metadata = metadatas[i];
    if (!embeddings.empty()) docs[i].embedding = embeddings[i];
    if (!contents.empty()) docs[i].content = contents[i];
  }
  return AddDocuments(ctx, docs, concurrency);
}

tolvar::Status Collection::Add(const Context& ctx, const std::vector<std::string>& ids,
                               const std::vector<Embedding>& embeddings, const std::vector<Metadata>& metadatas,
                               const std::vector<std::string>& contents) {
  return AddConcurrently(ctx, ids, embeddings, metadatas, contents, 1);
}

tolvar::Result<Document> Collection::GetByID(const Context&, const std::string& id) const {
  if (auto s = refusedWhileAdding(); !s) return Fail(s.error());
  if (id.empty()) return Fail("document ID is empty");
  std::shared_lock lock(documents_lock_);
  auto it = index_.find(id);
  // This error has the kind kNotFound, so callers can tell a missing document from the other
  // failures.
  if (it == index_.end()) return Fail(Error(fmt::format("document with ID '{}' not found", id), ErrorKind::kNotFound));
  return documentAtLocked(it->second);
}

// Not refused while adding, unlike GetByID; it counts the table, which doesn't receive the
// documents stored in that mode when there is a folder.
std::size_t Collection::Count() const {
  std::shared_lock lock(documents_lock_);
  return docs_.size();
}

tolvar::Result<std::vector<Metadata>> Collection::ListMetadata(const Context&) const {
  if (auto s = refusedWhileAdding(); !s) return Fail(s.error());
  std::shared_lock lock(documents_lock_);
  std::vector<Metadata> out;
  out.reserve(docs_.size());
  for (const auto& entry : docs_) out.push_back(entry->doc.metadata);
  return out;
}

tolvar::Status Collection::Delete(const Context&, const Metadata& where, const Metadata& where_document,
                                  const std::vector<std::string>& ids) {
  if (auto s = refusedWhileAdding(); !s) return s;
  if (where.empty() && where_document.empty() && ids.empty()) {
    return Fail("must have at least one of where, whereDocument or ids");
  }
  // Every add in flight finishes its file first, so none writes a file back
  // after its document is gone.
  std::array<std::unique_lock<std::mutex>, kWriteStripes> order;
  for (std::size_t i = 0; i < kWriteStripes; ++i) order[i] = std::unique_lock(write_locks_[i]);
  std::unique_lock lock(documents_lock_);
  if (docs_.empty()) return Ok();
  if (!OperatorsSupported(where_document)) return Fail("unsupported whereDocument operator");

  std::vector<std::string> targets;
  // The ids are used only when both filters are empty. They are collected before anything is
  // erased, because eraseLocked moves the last entry into the freed slot, and a loop erasing as it
  // goes would miss it.
  if (!where.empty() || !where_document.empty()) {
    for (const auto& e : docs_) {
      if (documentMatchesFilters(e->doc, where, where_document)) targets.push_back(e->doc.id);
    }
  } else {
    targets = ids;
  }
  // Record files go one by one; each segment is written again once, without
  // every document of it that goes.
  std::vector<std::pair<std::string, std::string>> in_segments;
  for (const auto& id : targets) {
    auto it = index_.find(id);
    // Skips ids that aren't in the collection, and the second mention of one given twice.
    if (it == index_.end()) continue;
    std::vector<std::pair<std::string, std::string>> copies;
    // The file names are read before eraseLocked drops the entry. Older copies have to go too, or
    // the document would come back at the next load.
    if (!docs_[it->second]->file.empty()) copies.emplace_back(docs_[it->second]->file, id);
    if (auto sh = shadowed_.find(id); sh != shadowed_.end()) {
      for (std::string& f : sh->second) copies.emplace_back(std::move(f), id);
      shadowed_.erase(sh);
    }
    eraseLocked(id);
    for (auto& copy : copies) {
      if (SegmentSequence(copy.first, ext())) {
        in_segments.push_back(std::move(copy));
      } else if (auto s = dropCopies({copy}); !s) {
        return s;
      }
    }
  }
  return dropCopies(in_segments);
}

tolvar::Result<std::vector<Result>> Collection::Query(const Context& ctx, const std::string& query_text,
                                                      int n_results, const Metadata& where,
                                                      const Metadata& where_document) {
  if (query_text.empty()) return Fail("queryText is empty");
  EmbeddingFunc embed = embedFunc();
  if (!embed) return Fail("couldn't create embedding of query: no embedding function");
  auto v = embed(ctx, query_text);
  if (!v) return Fail(Wrap(v.error(), "couldn't create embedding of query"));
  // No negative vector and a threshold of 0, which turns the negative test off.
  return queryEmbedding(ctx, std::move(*v), {}, 0, n_results, where, where_document);
}

tolvar::Result<std::vector<Result>> Collection::QueryEmbedding(const Context& ctx, const Embedding& query_embedding,
                                                               int n_results, const Metadata& where,
                                                               const Metadata& where_document) {
  return queryEmbedding(ctx, query_embedding, {}, 0, n_results, where, where_document);
}

tolvar::Result<std::vector<Result>> Collection::QueryWithOptions(const Context& ctx, const QueryOptions& options) {
  if (options.query_text.empty() && options.query_embedding.empty()) {
    return Fail("QueryText and QueryEmbedding options are empty");
  }
  EmbeddingFunc embed;
  // The function is fetched only if some text must be embedded, so a query with ready vectors
  // works on a collection without one. A given vector wins over its text.
  if (options.query_embedding.empty() || (options.negative.embedding.empty() && !options.negative.text.empty())) {
    embed = embedFunc();
  }
  Embedding query = options.query_embedding;
  if (query.empty()) {
    if (!embed) return Fail("couldn't create embedding of query: no embedding function");
    auto v = embed(ctx, options.query_text);
    if (!v) return Fail(Wrap(v.error(), "couldn't create embedding of query"));
    query = std::move(*v);
  }
  Embedding negative = options.negative.embedding;
  if (negative.empty() && !options.negative.text.empty()) {
    if (!embed) return Fail("couldn't create embedding of negative: no embedding function");
    auto v = embed(ctx, options.negative.text);
    if (!v) return Fail(Wrap(v.error(), "couldn't create embedding of negative"));
    negative = std::move(*v);
  }
  float threshold = options.negative.filter_threshold;
  if (!negative.empty()) {
    if (!isNormalized(negative)) negative = normalizeVector(negative);
    if (options.negative.mode == kNegativeModeSubtract) {
      // Turns the query away from the negative vector, then brings it back to length 1 for the dot
      // products.
      query = normalizeVector(subtractVector(query, negative));
    } else if (options.negative.mode == kNegativeModeFilter) {
      // Zero means not set. With 0.5, a document scoring 0.62 against the negative vector is left
      // out and one at exactly 0.5 stays.
      if (threshold == 0) threshold = 0.5f;
    } else {
      return Failf("unsupported negative mode: {}", Quote(options.negative.mode));
    }
  }
  return queryEmbedding(ctx, std::move(query), negative, threshold, options.n_results, options.where,
                        options.where_document);
}

tolvar::Result<std::vector<Result>> Collection::queryEmbedding(const Context& ctx, Embedding query,
                                                               const Embedding& negative, float threshold,
                                                               int n_results, const Metadata& where,
                                                               const Metadata& where_document) {
  if (auto s = refusedWhileAdding(); !s) return Fail(s.error());
  if (query.empty()) return Fail("queryEmbedding is empty");
  if (n_results <= 0) return Fail("nResults must be > 0");
  std::shared_lock lock(documents_lock_);
  // A query on an empty collection therefore fails. Filters aren't counted here, so a filtered
  // query may answer fewer than n_results.
  if (static_cast<std::size_t>(n_results) > docs_.size()) {
    return Fail("nResults must be <= the number of documents in the collection");
  }
  if (!OperatorsSupported(where_document)) return Fail("unsupported operator");
  if (!isNormalized(query)) query = normalizeVector(query);

  const bool filtered = !where.empty() || !where_document.empty();
  const bool use_negative = threshold > 0;
  const std::size_t n = static_cast<std::size_t>(n_results);
  const std::size_t total = docs_.size();
  // The pieces depend on the count alone, never on the threads at hand.
  const std::size_t want_chunks = std::max<std::size_t>(1, CpuCount() * kChunksPerCpu);
  // Rounded up twice, first to cover all documents, then to whole blocks. With 4 processors 128
  // pieces are wanted, so 1000000 documents give 7813 each; if a block held 16, that would become
  // 7824, still 128 pieces.
  std::size_t per_chunk = (total + want_chunks - 1) / want_chunks;
  per_chunk = std::max(kMinChunk, (per_chunk + kBlockDocs - 1) / kBlockDocs * kBlockDocs);
  const std::size_t chunks = std::max<std::size_t>(1, (total + per_chunk - 1) / per_chunk);

  const std::size_t dim = vectors_.dim();
  // Every document in the blocks and of the query's dimension, no filter:
  // the scan touches nothing but the blocks.
  const bool plain = !filtered && own_vectors_ == 0 && dim > 0 && query.size() == dim &&
                     (!use_negative || negative.size() == dim);

  // Each piece keeps its own best in a set of its own, written back once at
  // its end, so threads share no cache line while they scan.
  std::vector<TopN> kept(chunks, TopN(n));
  FirstError first;
  auto scan = [&](std::size_t begin, std::size_t end, TopN& top) {
    float sims[kBlockDocs] = {};
    float negs[kBlockDocs] = {};
    if (plain) {
      // begin is the first slot of a block.
      for (std::size_t i = begin; i < end; i += kBlockDocs) {
        // Leaving early gives an incomplete set, which is never used: the error or the context is
        // checked before the sets are merged.
        if ((i - begin) % kCancelCheckEvery == 0 && (first.stopped() || ctx.Done())) return;
        const float* block = vectors_.block(i / kBlockDocs);
        blockDotProducts(query, block, sims);
        if (use_negative) blockDotProducts(negative, block, negs);
        // The last block may be partly filled, and scores beyond the last document must not be
        // taken.
        const std::size_t m = std::min(kBlockDocs, end - i);
        for (std::size_t l = 0; l < m; ++l) {
          if (use_negative && negs[l] > threshold) continue;
          // Admits lets an equal similarity through, and Add then settles it by slot.
          if (top.Admits(sims[l])) top.Add({i + l, sims[l]});
        }
      }
      return;
    }
    std::size_t scored = SIZE_MAX;  // the block whose scores sims holds
    for (std::size_t i = begin; i < end; ++i) {
      if ((i - begin) % kCancelCheckEvery == 0 && (first.stopped() || ctx.Done())) return;
      float sim = 0, neg = 0;
      const Entry& e = *docs_[i];
      if (filtered && !documentMatchesFilters(e.doc, where, where_document)) continue;
      // Filtered-out documents were skipped above, so a vector of another length fails the query
      // only if its document passes the filters.
      const std::size_t size = e.own_vector ? e.doc.embedding.size() : dim;
      if (size != query.size()) {
        first.Record(Error(fmt::format(
            "couldn't calculate similarity for document '{}': vectors must have the same length", e.doc.id)));
        return;
      }
      if (use_negative && size != negative.size()) {
        first.Record(Error(fmt::format(
            "couldn't calculate negative similarity for document '{}': vectors must have the same length",
            e.doc.id)));
        return;
      }
      if (e.own_vector) {
        // The result is dereferenced unchecked because both lengths were compared above.
        sim = *dotProduct(query, e.doc.embedding);
        if (use_negative) neg = *dotProduct(negative, e.doc.embedding);
      } else {
        const std::size_t b = i / kBlockDocs;
        // A block is scored when the first passing document in it turns up, and its scores serve
        // the rest of the block. Blocks where none passes cost no arithmetic.
        if (b != scored) {
          blockDotProducts(query, vectors_.block(b), sims);
          if (use_negative) blockDotProducts(negative, vectors_.block(b), negs);
          scored = b;
        }
        sim = sims[i % kBlockDocs];
        neg = negs[i % kBlockDocs];
      }
      if (use_negative && neg > threshold) continue;
      top.Add({i, sim});
    }
  };
  ParallelFor(
      chunks,
      [&](std::size_t c) {
        // per_chunk is a multiple of kBlockDocs, so each piece starts on a block and no two pieces
        // score the same one.
        const std::size_t begin = c * per_chunk;
        const std::size_t end = std::min(total, begin + per_chunk);
        TopN top(n);
        top.Reserve(end - begin);
        scan(begin, end, top);
        kept[c] = std::move(top);
      },
      query_threads.load(std::memory_order_relaxed));

  if (auto e = first.Take()) return Fail(Wrap(std::move(*e), "couldn't get most similar docs"));
  // A cancelled scan may have skipped documents, so it answers the context's error and not a
  // partial result.
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());

  TopN all(n);
  // A document among the best n overall is also among the best n of its piece, so merging the sets
  // loses nothing. For n = 2, {0.9, 0.8} and {0.85, 0.1} give 0.9 and 0.85.
  for (const TopN& t : kept) {
    for (const DocSim& e : t.entries()) all.Add(e);
  }
  std::vector<DocSim> picks = std::move(all).Sorted();
  std::vector<Result> results;
  results.reserve(picks.size());
  for (const DocSim& p : picks) {
    // Only the chosen documents are copied, while the shared lock still keeps their slots in
    // place.
    Document doc = documentAtLocked(p.slot);
    results.push_back(
        Result{std::move(doc.id), std::move(doc.metadata), std::move(doc.embedding), std::move(doc.content), p.similarity});
  }
  return results;
}

}  // namespace tolvar::norvek
