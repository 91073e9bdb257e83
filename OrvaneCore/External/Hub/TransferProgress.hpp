#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OrvaneCore/Progress.hpp"

namespace orvane {

// Amounts of a download, for showing bytes, speed and time left.
struct TransferBytes {
  std::string file;                  // the file being fetched; empty before the first
  int64_t fileCompleted = 0;         // its bytes received so far, a resumed prefix included
  std::optional<int64_t> fileTotal;  // its size, when known
  int64_t completed = 0;             // bytes received for the whole transfer so far
};

// A progress record of a download: the unit-count tree plus the transfer
// speed last measured, in bytes per second, and the amounts moved.
class TransferProgress : public Progress {
 public:
  static std::shared_ptr<TransferProgress> make(int64_t totalUnitCount = 0) {
    struct Constructible : TransferProgress {};
    auto progress = std::make_shared<Constructible>();
    progress->setTotalUnitCount(totalUnitCount);
    return progress;
  }

  std::optional<double> throughput() const {
    std::lock_guard guard(mutex_);
    return throughput_;
  }
  void setThroughput(std::optional<double> bytesPerSecond) {
    std::lock_guard guard(mutex_);
    throughput_ = bytesPerSecond;
  }

  TransferBytes bytes() const {
    std::lock_guard guard(mutex_);
    return bytes_;
  }
  void setBytes(TransferBytes bytes) {
    std::lock_guard guard(mutex_);
    bytes_ = std::move(bytes);
  }

 protected:
  TransferProgress() = default;

 private:
  mutable std::mutex mutex_;
  std::optional<double> throughput_;
  TransferBytes bytes_;
};

}  // namespace orvane
