// The chat family's store for the other parts of the session package that
// read it under its lock (headless history, remote tasks), and its state for
// tests.
//
//   conversationStreamStore& store = internal::ChatAccess::Store(manager->Chat());
//   store.WithLock([&](conversationStreamStore& s) { ... });
#pragma once

#include <memory>

#include "session/chat.h"

namespace bellwick::session::internal {

struct ChatAccess {
  static conversationStreamStore& Store(Chat& chat) { return *chat.store_; }
  static const std::shared_ptr<conversationStreamStore>& StorePtr(Chat& chat) {
    return chat.store_;
  }
  // The chat queue's records and followers (tests).
  static chatQueueHub& Queue(Chat& chat) { return *chat.queue_; }
};

}  // namespace bellwick::session::internal
