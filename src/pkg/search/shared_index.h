// An index folder that another copy of the program may hold open (several
// may run at once over one data folder, and only one can have a folder).
//
// Thread safety: the waiting engine's methods may be called from any thread
// at once. One lock guards the open engine and the kept changes, and is held
// while the folder is tried, the kept changes are made and a change is kept,
// so changes reach the folder in the order they were made; once open, calls
// go to the folder's engine under its own rules. A task of the engine's own
// retries the folder; Close (or the destructor) stops it and waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/search/engine.h"

namespace tolvar::search {

// What searches and statistics answer while another window has the index.
inline constexpr const char* kIndexInUse =
    "the search index is in use by another Tolvar window; this window catches up once it is free";

// Called once a held folder came free, with the open engine, after the kept
// changes are made; its context ends when the waiting engine closes.
using IndexOpened = std::function<void(const Context&, const std::shared_ptr<Engine>&)>;

// The folder's engine; when another process holds the folder, an engine
// that opens it as soon as it is free (tried every `retry`). Until then
// searches and statistics fail with kIndexInUse (kind kUnavailable), and
// changes are kept in order in memory and made once the folder is open;
// then `opened` runs on the engine's own task.
Result<std::shared_ptr<Engine>> OpenSharedIndex(const std::string& path, std::shared_ptr<const Embedder> embedder,
                                                std::chrono::milliseconds retry = std::chrono::seconds(2),
                                                IndexOpened opened = {});

// Whether the engine still waits for its folder.
bool WaitsForIndex(const Engine& engine);

}  // namespace tolvar::search
