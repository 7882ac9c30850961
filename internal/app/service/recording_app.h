// Test stand-in for the shell's application state: records every move, can be told to refuse
// the next change, and implements TryChangeState as one check-and-move under its lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "internal/app/service/app_interface.h"

namespace pellora::service::testing {

class RecordingApp : public AppInterface {
 public:
  base::Status ChangeState(int s) override {
    base::MutexLock lk(mu_);
    if (refuse_) {
      auto e = *refuse_;
      refuse_.reset();
      return base::Fail(e);
    }
    moves_.push_back(s);
    state_ = s;
    return {};
  }
  bool TryChangeState(int from, int to) override {
    base::MutexLock lk(mu_);
    if (state_ != from) return false;
    moves_.push_back(to);
    state_ = to;
    return true;
  }
  std::string GetNetworkId() override {
    base::MutexLock lk(mu_);
    return networkId_;
  }
  int GetState() override {
    base::MutexLock lk(mu_);
    return state_;
  }
  void MarkLocalClose() override {
    base::MutexLock lk(mu_);
    ++localCloses_;
  }
  void SendMsg(const std::string&, const nlohmann::json&) override {}
  void SetNetworkId(const std::string& id) override {
    base::MutexLock lk(mu_);
    networkId_ = id;
  }

  // Sets the state without recording a move (the starting point of a case).
  void Put(int s) {
    base::MutexLock lk(mu_);
    state_ = s;
  }
  void RefuseNext(std::string why) {
    base::MutexLock lk(mu_);
    refuse_ = std::move(why);
  }
  std::vector<int> Moves() {
    base::MutexLock lk(mu_);
    return moves_;
  }
  int LocalCloses() {
    base::MutexLock lk(mu_);
    return localCloses_;
  }

 private:
  base::Mutex mu_;
  int state_ = 0;
  std::string networkId_;
  std::vector<int> moves_;
  int localCloses_ = 0;
  std::optional<std::string> refuse_;
};

}  // namespace pellora::service::testing
