// What a crash can leave behind in the stored conversations, put right once
// at start, before any call can reach the store:
// - a conversation in two projects (a move cut off between writing the new
//   file and removing the old one) stays only in the newer file, and the
//   recently-used list names it there;
// - entries of the recently-used list whose file is gone are dropped, and
//   conversations whose entry is missing or older than the file are listed
//   with the file's title and time;
// - temporaries of whole-file writes older than the process are removed.
// Each repair is logged. Not for concurrent use with the store.
#pragma once

#include <chrono>

#include "pkg/utils/error.h"

namespace tolvar::convo {

// `started` is when the process began: temporaries written after it belong
// to writes still in flight and are left alone.
Status RecoverStoredConversations(std::chrono::system_clock::time_point started);

// Moves the conversations an older layout kept loose in the data folder into
// the "default" project's folder; a name already taken there keeps its file
// and the loose one stays. Files that are not conversations stay. Each move
// is logged.
Status MigrateConversationsToDefaultProject();

// True for the name of a temporary that WriteFileAtomic leaves when cut off.
bool IsWriteTemporary(std::string_view file_name);

}  // namespace tolvar::convo
