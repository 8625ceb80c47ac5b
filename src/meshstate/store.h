// The mesh's state in the gateway database: trust pins, reputation records
// and decided approvals (and, through the same Store, the task tables).
//
//   rt::Result<std::shared_ptr<meshstate::Store>> s = meshstate::NewStore(database);
//   if (!s) warn("mesh state will not be persisted; ...");
//   (*s)->SaveTrustPin({"acme/b", "sha256:0011223344556677"});
//   auto [pins, err] = (*s)->LoadTrustPins();        // ordered by agent id
//   manager->SetTaskStore(*s);                         // tasks and stubs too
//
// Every call blocks on SQLite (run it off the event loops); the Store holds
// nothing but the database handle and is safe for concurrent use. Times are
// RFC 3339 text in UTC; approvals are written with a fixed nine-digit
// fraction so that ordering by the text of "requested_at" is ordering by
// time. Readers accept any fraction length, except in the task tables,
// whose times are always read in their fixed form.
#pragma once

#include <memory>

#include "db/db.h"
#include "mesh/state_store.h"
#include "mesh/task_store.h"
#include "rt/error.h"

namespace bellwick::meshstate {

class Store : public mesh::StateStore, public mesh::TaskStore {
 public:
  explicit Store(std::shared_ptr<db::DB> database) : db_(std::move(database)) {}

  mesh::Loaded<mesh::Approval> LoadApprovals(int64_t limit) override;
  mesh::Loaded<mesh::Reputation> LoadReputation() override;
  mesh::Loaded<mesh::PeerPin> LoadTrustPins() override;
  rt::Error SaveApproval(const mesh::Approval& approval, int64_t keep) override;
  rt::Error SaveReputation(const mesh::Reputation& record) override;
  rt::Error SaveTrustPin(const mesh::PeerPin& pin) override;
  rt::Result<uint64_t> LoadMailboxFloor(const std::string& consumer,
                                        int64_t streamCreated) override;
  rt::Error SaveMailboxFloor(const std::string& consumer, int64_t streamCreated,
                             uint64_t seq) override;

  rt::Result<std::optional<mesh::Task>> GetTask(std::string_view caller,
                                                std::string_view taskID) override;
  rt::Result<std::optional<mesh::TaskStub>> GetTaskStub(std::string_view taskID) override;
  rt::Result<std::vector<mesh::TaskStub>> ListTaskStubs(mesh::Time before, int limit) override;
  rt::Result<std::vector<mesh::Task>> ListTasks(const mesh::TaskFilter& filter) override;
  rt::Result<int64_t> PruneTasks(mesh::Time cutoff) override;
  rt::Error SaveTask(const mesh::Task& task) override;
  rt::Error SaveTaskStub(const mesh::TaskStub& stub) override;

  // Creates the task tables when missing and adds the columns that older
  // databases lack.
  rt::Error initTaskSchema();
  // Whether `table` (one of the two task tables) has `column`; false when
  // the table cannot be read.
  bool taskColumnExists(std::string_view table, std::string_view column);

 private:
  std::shared_ptr<db::DB> db_;
};

// The task tables' time text: UTC with exactly nine fraction digits
// ("2025-03-01T09:30:05.120000000Z"), so that text order is time order.
std::string formatTaskTime(mesh::Time t);

// Creates the state tables, then the task tables.
rt::Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<db::DB> database);

}  // namespace bellwick::meshstate
