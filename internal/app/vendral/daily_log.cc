/*
 * Adapts the client's daily rotating writer to the LogFile interface, so callers hold an abstract
 * file and see every failure as a base::Status.
 */
#include "internal/app/vendral/daily_log.h"

#include "pkg/rotating_writer.h"

namespace pellora::vendral {

namespace {

class DailyFile : public LogFile {
 public:
  explicit DailyFile(std::shared_ptr<pkg::DailyRotatingWriter> w) : w_(std::move(w)) {}
  base::Status Write(std::string_view bytes) override {
    // The value of a successful write is dropped; callers learn only whether it failed.
    auto n = w_->Write(bytes);
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }
  base::Status Close() override { return w_->Close(); }

 private:
  std::shared_ptr<pkg::DailyRotatingWriter> w_;
};

}  // namespace

base::Result<std::unique_ptr<LogFile>> OpenDailyLog(const std::string& dir, const std::string& name) {
  auto w = pkg::NewDailyRotatingWriter(dir, name);
  if (!w) return base::Fail(w.error());
  return std::unique_ptr<LogFile>(new DailyFile(std::move(*w)));
}

}  // namespace pellora::vendral
