// The mesh's state in the gateway database: trust pins, reputation records
// and decided approvals (and, through the same Store, the task tables).
//
//   rt::Result<std::shared_ptr<meshstate::Store>> s = meshstate::NewStore(database);
//   if (!s) warn("mesh state will not be persisted; ...");
//   (*s)->SaveTrustPin({"acme/b", "sha256:0011223344556677"});
//   auto [pins, err] = (*s)->LoadTrustPins();        // ordered by agent id
//
// Every call blocks on SQLite (run it off the event loops); the Store holds
// nothing but the database handle and is safe for concurrent use. Times are
// RFC 3339 text in UTC; approvals are written with a fixed nine-digit
// fraction so that ordering by the text of "requested_at" is ordering by
// time. Readers accept any fraction length.
#pragma once

#include <memory>

#include "db/db.h"
#include "mesh/state_store.h"
#include "rt/error.h"

namespace bellwick::meshstate {

class Store : public mesh::StateStore {
 public:
  explicit Store(std::shared_ptr<db::DB> database) : db_(std::move(database)) {}

  mesh::Loaded<mesh::Approval> LoadApprovals(int64_t limit) override;
  mesh::Loaded<mesh::Reputation> LoadReputation() override;
  mesh::Loaded<mesh::PeerPin> LoadTrustPins() override;
  rt::Error SaveApproval(const mesh::Approval& approval, int64_t keep) override;
  rt::Error SaveReputation(const mesh::Reputation& record) override;
  rt::Error SaveTrustPin(const mesh::PeerPin& pin) override;

  // Creates and migrates the task tables.
  rt::Error initTaskSchema();

 private:
  std::shared_ptr<db::DB> db_;
};

// Creates the three state tables, then the task tables.
rt::Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<db::DB> database);

}  // namespace bellwick::meshstate
