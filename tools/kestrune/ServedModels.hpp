#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::cli {

class ToolEngine;

// The models a server answers with, each loaded once and shared by every
// request. A model is named by the last part of its reference (the folder
// name of "/models/tiny-en" is "tiny-en"); "whisper-1", the name the API's
// clients send by default, stands for the first model unless one is called
// that.
class ServedModels {
 public:
  // Throws UsageFailure when two references would share a name.
  explicit ServedModels(std::vector<std::string> references);

  // Loads every model in turn through the command line's model set-up;
  // throws its CommandFailure for the first that fails.
  void load();
  bool ready() const noexcept { return ready_; }
  std::vector<std::string> names() const;
  // The loaded engine of `name`; throws api::ApiFailure 404 for a name
  // that is not served and 503 while the models are loading.
  std::shared_ptr<ToolEngine> engine(const std::string& name) const;

  static std::string nameOf(const std::string& reference);

 private:
  struct Served {
    std::string name;
    std::string reference;
    std::shared_ptr<ToolEngine> engine;
  };
  std::vector<Served> served_;
  std::atomic<bool> ready_ = false;
};

}  // namespace kestrune::cli
