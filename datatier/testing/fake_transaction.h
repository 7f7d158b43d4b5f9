// A transaction of the transaction server as far as resources see one, for the data tier's
// tests: it keeps what enlists and tells each of them the outcome it is given.
//
// Thread safety: one test thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/mts/context.h"

namespace datatier::testing {

class FakeTransaction : public mts::Transaction {
 public:
  std::shared_ptr<mts::TransactionResource> Find(std::string_view key) override {
    auto it = resources_.find(std::string(key));
    return it == resources_.end() ? nullptr : it->second;
  }
  void Enlist(std::string key, std::shared_ptr<mts::TransactionResource> resource) override {
    resources_.emplace(std::move(key), std::move(resource));
  }
  bool IsDoomed() const override { return false; }
  std::uint64_t Id() const override { return 1; }

  void End(bool commit) {
    for (auto& [key, resource] : resources_) commit ? resource->Commit() : resource->Rollback();
    resources_.clear();
  }
  std::size_t Enlisted() const { return resources_.size(); }

 private:
  std::map<std::string, std::shared_ptr<mts::TransactionResource>> resources_;
};

}  // namespace datatier::testing
