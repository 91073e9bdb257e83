/*
 * Turns the command line's model references into named served models and resolves request names to
 * loaded engines. Each model is named by its normalized folder name. The constructor drops
 * repeated references and rejects two folders that would share a name. load() fills every engine
 * and only then sets the ready flag. Because the name check comes first, engine() answers 404 for
 * an unknown name even while loading, and 503 for a known one until load() has finished.
 */
#include "tools/kestrune/ServedModels.hpp"

#include <algorithm>
#include <filesystem>

#include "tools/kestrune/CommandFailure.hpp"
#include "tools/kestrune/EngineSetup.hpp"
#include "tools/kestrune/OpenAIApi.hpp"

namespace kestrune::cli {

namespace {
constexpr const char* defaultClientModel = "whisper-1";
}

namespace {

// The folder a reference names, spelled one way: "a/b/" and "a/./b" are "a/b".
std::filesystem::path folderOf(const std::string& reference) {
  auto path = std::filesystem::path(reference).lexically_normal();
  // lexically_normal keeps a trailing slash, leaving an empty filename: "/models/tiny-en/" becomes
  // "/models/tiny-en" here, so its name is "tiny-en".
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
  return path;
}

}  // namespace

std::string ServedModels::nameOf(const std::string& reference) {
  const std::string name = folderOf(reference).filename().string();
  // When the folder has no last part to use, the reference as given is the name.
  return name.empty() ? reference : name;
}

ServedModels::ServedModels(std::vector<std::string> references) {
  for (auto& reference : references) {
    const std::string name = nameOf(reference);
    const auto same = std::find_if(served_.begin(), served_.end(),
                                   [&](const Served& each) { return each.name == name; });
    if (same == served_.end()) {
      served_.push_back({name, std::move(reference), nullptr});
      continue;
    }
    // The same model given twice is served once.
    if (folderOf(same->reference) != folderOf(reference)) {
      throw UsageFailure("models " + same->reference + " and " + reference +
                         " would both be served as \"" + name +
                         "\"; give one of them another "
                         "folder name");
    }
  }
  // Every later lookup relies on this: engine() falls back to front(), which needs at least one
  // entry.
  if (served_.empty()) {
    throw UsageFailure(std::string("no model given: pass --model DIR or set KESTRUNE_MODEL; ") +
                       modelAdvice);
  }
}

void ServedModels::load() {
  // Models load in list order; a throw leaves ready_ false and the earlier engines already set.
  for (auto& each : served_) each.engine = loadEngine(each.reference);
  ready_ = true;
}

std::vector<std::string> ServedModels::names() const {
  std::vector<std::string> names;
  for (const auto& each : served_) names.push_back(each.name);
  return names;
}

std::shared_ptr<ToolEngine> ServedModels::engine(const std::string& name) const {
  const auto found = std::find_if(served_.begin(), served_.end(),
                                  [&](const Served& each) { return each.name == name; });
  const Served* chosen = found != served_.end() ? &*found : nullptr;
  // "whisper-1" falls back to the first model only when no served model carries that exact name.
  if (!chosen && name == defaultClientModel) chosen = &served_.front();
  if (!chosen) {
    std::string known;
    // Lists the served names comma-separated, e.g. "tiny-en, base", for the 404 message.
    for (const auto& each : served_) known += (known.empty() ? "" : ", ") + each.name;
    throw api::ApiFailure(
        404, "The model '" + name + "' does not exist. This server has: " + known + ".",
        "invalid_request_error", std::string("model"), std::string("model_not_found"));
  }
  if (!ready_) {
    throw api::ApiFailure(503, "The models are still loading; try again shortly.", "server_error",
                          std::nullopt, std::string("model_loading"));
  }
  return chosen->engine;
}

}  // namespace kestrune::cli
