#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::tools {

// A tensor as a framework checkpoint pickles it: a view on a storage record.
struct PickledTensor {
  std::string storageType;  // "HalfStorage", "FloatStorage", "BFloat16Storage"
  std::string storageKey;   // the record data/<key>
  int64_t offset = 0;       // in elements
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;
};

// One value of the pickle subset that framework checkpoints use. Values are
// owned by their PickleDocument; containers point at them, since the pickle
// memo may refer to one value twice (or, in a hostile file, make a cycle).
struct PickleValue {
  enum class Kind {
    none,
    boolean,
    integer,
    real,
    text,
    tuple,
    list,
    dict,
    global,
    storage,
    tensor
  };
  Kind kind = Kind::none;
  int64_t integer = 0;  // also the boolean
  double real = 0;
  std::string text;  // text; "module.name" of a global; storage type
  std::vector<const PickleValue*> items;
  std::vector<std::pair<const PickleValue*, const PickleValue*>> entries;
  PickledTensor tensor;  // tensor; storage key of a storage

  // The dict entry under a text key, or null.
  const PickleValue* member(std::string_view key) const;
};

struct PickleDocument {
  std::vector<std::unique_ptr<PickleValue>> values;
  const PickleValue* root = nullptr;
};

// Reads a pickle (protocols 2 to 4) restricted to what framework checkpoints
// hold: plain containers, numbers, texts, ordered dicts and tensors rebuilt
// from persistent storage ids. Nothing is ever called or imported; any other
// opcode or global is refused with ConversionError naming it and its byte.
PickleDocument readPickle(std::string_view bytes);

}  // namespace kestrune::tools
