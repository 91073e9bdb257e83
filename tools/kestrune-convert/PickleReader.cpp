/*
 * Parses a pickle byte string by running its opcodes one at a time against a value stack, a stack
 * of mark positions and a memo, but only for the opcodes in the switch and the names in
 * acceptedGlobals. Every value is allocated in the PickleDocument's list, so the stack, memo and
 * containers share raw pointers that stay valid after the Reader returns the document. GLOBAL only
 * pushes a name. REDUCE and BINPERSID turn the few accepted names into dicts, storages and tensor
 * views instead of calling anything. STOP ends the run, and its single remaining stack value
 * becomes the root.
 */
#include "tools/kestrune-convert/PickleReader.hpp"

#include <bit>
#include <cstring>
#include <map>
#include <set>

#include "tools/kestrune-convert/WhisperConverter.hpp"

namespace kestrune::tools {

namespace {

using Value = PickleValue*;
using Kind = PickleValue::Kind;

// The only names GLOBAL may push. REDUCE accepts only the first two of them as callables, while
// the storage names appear inside persistent ids.
const std::set<std::string> acceptedGlobals{"collections.OrderedDict",
                                            "torch._utils._rebuild_tensor_v2", "torch.HalfStorage",
                                            "torch.FloatStorage", "torch.BFloat16Storage"};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  PickleDocument run() {
    while (true) {
      // Remembered before the opcode's arguments are read, so fail reports the byte of the opcode
      // itself.
      opcodeAt_ = at_;
      const auto opcode = static_cast<unsigned char>(take(1)[0]);
      if (opcode == '.') {
        // STOP must leave exactly one value, such as a dict that was pushed and then filled.
        // Leftovers or an empty stack mean the opcodes did not nest.
        if (stack_.size() != 1) fail("the pickle ends with a broken stack");
        document_.root = stack_.back();
        return std::move(document_);
      }
      step(opcode);
    }
  }

 private:
  Value make(Kind kind) {
    // Each value lives in its own unique_ptr, so the pointers handed out stay put when the values
    // vector grows.
    document_.values.push_back(std::make_unique<PickleValue>());
    document_.values.back()->kind = kind;
    return document_.values.back().get();
  }
  Value integer(int64_t number, Kind kind = Kind::integer) {
    Value value = make(kind);
    value->integer = number;
    return value;
  }
  Value text(std::string content, Kind kind = Kind::text) {
    Value value = make(kind);
    value->text = std::move(content);
    return value;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw ConversionError("checkpoint pickle: " + what + " at byte " + std::to_string(opcodeAt_));
  }

  std::string_view take(size_t count) {
    // at_ never passes bytes_.size(), so this subtraction cannot wrap, and a huge count read from
    // the data fails instead of overflowing at_ + count.
    if (count > bytes_.size() - at_) fail("unexpected end of data");
    const auto piece = bytes_.substr(at_, count);
    at_ += count;
    return piece;
  }
  uint64_t unsignedLittle(size_t count) {
    const auto piece = take(count);
    uint64_t number = 0;
    // Walks the bytes from last to first, so bytes 0x34 0x12 give 0x1234: the first byte is the
    // least significant.
    for (size_t i = count; i-- > 0;) number = (number << 8) | static_cast<unsigned char>(piece[i]);
    return number;
  }
  std::string line() {
    // Text opcodes such as GLOBAL end each argument with a newline, which is consumed but not
    // kept.
    const size_t end = bytes_.find('\n', at_);
    if (end == std::string_view::npos) fail("unterminated line");
    std::string content(bytes_.substr(at_, end - at_));
    at_ = end + 1;
    return content;
  }

  Value pop() {
    // Single pops stop at the latest mark, so an opcode cannot take items that belong to an open
    // MARK group.
    if (stack_.size() <= floor()) fail("stack underflow");
    Value top = stack_.back();
    stack_.pop_back();
    return top;
  }
  Value& top() {
    if (stack_.size() <= floor()) fail("stack underflow");
    return stack_.back();
  }
  size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  std::vector<Value> popToMark() {
    if (marks_.empty()) fail("no mark");
    // Everything pushed since the latest MARK, in push order. The mark itself is consumed.
    std::vector<Value> items(stack_.begin() + static_cast<std::ptrdiff_t>(marks_.back()),
                             stack_.end());
    stack_.resize(marks_.back());
    marks_.pop_back();
    return items;
  }
  Value tuple(const std::vector<Value>& items) {
    Value value = make(Kind::tuple);
    value->items.assign(items.begin(), items.end());
    return value;
  }
  void push(Value value) { stack_.push_back(std::move(value)); }

  void step(unsigned char opcode) {
    switch (opcode) {
      // The protocol number and frame length are skipped: the whole pickle is already in memory,
      // so frames need no handling.
      case 0x80: take(1); return;                                            // PROTO
      case 0x95: take(8); return;                                            // FRAME
      case '(': marks_.push_back(stack_.size()); return;                     // MARK
      case ')': return push(tuple({}));                                      // EMPTY_TUPLE
      case ']': return push(make(Kind::list));                               // EMPTY_LIST
      case '}': return push(make(Kind::dict));                               // EMPTY_DICT
      case 'N': return push(make(Kind::none));                               // NONE
      case 0x88: return push(integer(1, Kind::boolean));                     // NEWTRUE
      case 0x89: return push(integer(0, Kind::boolean));                     // NEWFALSE
      case 'K': return push(integer(int64_t(unsignedLittle(1))));            // BININT1
      case 'M': return push(integer(int64_t(unsignedLittle(2))));            // BININT2
      // BININT is signed 32-bit, while BININT1 and BININT2 above are unsigned.
      case 'J': return push(integer(int32_t(uint32_t(unsignedLittle(4)))));  // BININT
      case 0x8a: return push(integer(long1()));                              // LONG1
      case 'G': return push(real());                                         // BINFLOAT
      case 'X': return push(text(std::string(take(unsignedLittle(4)))));     // BINUNICODE
      case 'T': return push(text(std::string(take(unsignedLittle(4)))));     // BINSTRING
      case 0x8c:                                                             // SHORT_BINUNICODE
      case 'U': return push(text(std::string(take(unsignedLittle(1)))));     // SHORT_BINSTRING
      case 0x85: return push(tuple({pop()}));                                // TUPLE1
      case 0x86: {                                                           // TUPLE2
        // Items come off the stack in reverse, so the last-pushed one is taken first and the tuple
        // keeps pickle order.
        auto second = pop();
        return push(tuple({pop(), second}));
      }
      case 0x87: {  // TUPLE3
        auto third = pop(), second = pop();
        return push(tuple({pop(), second, third}));
      }
      case 't': return push(tuple(popToMark()));  // TUPLE
      case 'a': {                                 // APPEND
        auto item = pop();
        return append({item});
      }
      case 'e': return append(popToMark());  // APPENDS
      case 's': {                            // SETITEM
        auto value = pop(), key = pop();
        // Each pair is appended, so a repeated key is kept twice and member later finds the first.
        return setItems({key, value});
      }
      case 'u': return setItems(popToMark());             // SETITEMS
      case 'q': return memoPut(unsignedLittle(1));        // BINPUT
      case 'r': return memoPut(unsignedLittle(4));        // LONG_BINPUT
      case 0x94: return memoPut(memo_.size());            // MEMOIZE
      case 'h': return push(memoGet(unsignedLittle(1)));  // BINGET
      case 'j': return push(memoGet(unsignedLittle(4)));  // LONG_BINGET
      case 'c': return global();                          // GLOBAL
      case 'R': return reduce();                          // REDUCE
      case 'Q': return persistent();                      // BINPERSID
      case 'b': return build();                           // BUILD
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", opcode);
        fail(std::string("unsupported opcode ") + hex);
      }
    }
  }

  int64_t long1() {
    const size_t count = unsignedLittle(1);
    if (count > 8) fail("integer too large");
    if (count == 0) return 0;
    uint64_t number = unsignedLittle(count);
    // Sign-extends from the top bit of the last byte. A count of 1 with byte 0xff gives 0xff; bit
    // 7 is set, so the upper 56 bits are filled and the result is -1.
    if (count < 8 && (number >> (8 * count - 1)) & 1) number |= ~uint64_t(0) << (8 * count);
    return static_cast<int64_t>(number);
  }
  Value real() {
    uint64_t bits = 0;
    // BINFLOAT's eight bytes are big-endian, so they are shifted in first to last, unlike the
    // little-endian integers.
    for (char byte : take(8)) bits = (bits << 8) | static_cast<unsigned char>(byte);
    Value value = make(Kind::real);
    value->real = std::bit_cast<double>(bits);
    return value;
  }

  void append(const std::vector<Value>& items) {
    Value& list = top();
    if (list->kind != Kind::list) fail("append to a non-list");
    list->items.insert(list->items.end(), items.begin(), items.end());
  }
  void setItems(const std::vector<Value>& pairs) {
    Value& dict = top();
    if (dict->kind != Kind::dict || pairs.size() % 2 != 0) fail("bad dict items");
    for (size_t i = 0; i < pairs.size(); i += 2) dict->entries.emplace_back(pairs[i], pairs[i + 1]);
  }
  void memoPut(uint64_t index) {
    // Bounds indexes by the input length. The memo is a map, so a sparse index costs only one
    // entry.
    if (index > bytes_.size()) fail("memo index out of range");
    // The memo holds the pointer, not a copy, so a later BINGET pushes the very same value,
    // including any items added to it after this point.
    memo_[index] = top();
  }
  Value memoGet(uint64_t index) {
    const auto found = memo_.find(index);
    if (found == memo_.end()) fail("unknown memo entry");
    return found->second;
  }

  void global() {
    std::string module = line();
    const std::string name = line();
    const std::string full = module + "." + name;
    if (!acceptedGlobals.contains(full)) fail("refused global " + full);
    push(text(full, Kind::global));
  }

  void reduce() {
    const Value arguments = pop(), callable = pop();
    if (callable->kind != Kind::global || arguments->kind != Kind::tuple) fail("bad reduce");
    if (callable->text == "collections.OrderedDict") {
      if (!arguments->items.empty()) fail("OrderedDict with arguments");
      return push(make(Kind::dict));
    }
    if (callable->text != "torch._utils._rebuild_tensor_v2") fail("cannot call " + callable->text);
    // Arguments are (storage, offset, size, stride, ...). Anything after the stride is ignored,
    // and integers checks the size and stride tuples.
    const auto& a = arguments->items;
    if (a.size() < 4 || a[0]->kind != Kind::storage || a[1]->kind != Kind::integer)
      fail("bad tensor arguments");
    Value tensor = make(Kind::tensor);
    tensor->tensor.storageType = a[0]->text;
    tensor->tensor.storageKey = a[0]->tensor.storageKey;
    tensor->tensor.offset = a[1]->integer;
    tensor->tensor.shape = integers(*a[2]);
    tensor->tensor.stride = integers(*a[3]);
    push(tensor);
  }

  std::vector<int64_t> integers(const PickleValue& value) {
    if (value.kind != Kind::tuple) fail("tensor size is not a tuple");
    std::vector<int64_t> numbers;
    for (const auto& item : value.items) {
      if (item->kind != Kind::integer) fail("tensor size holds a non-integer");
      numbers.push_back(item->integer);
    }
    return numbers;
  }

  // ('storage', storage type, key, location, element count)
  void persistent() {
    const Value id = pop();
    const auto& f = id->items;
    if (id->kind != Kind::tuple || f.size() != 5 || f[0]->kind != Kind::text ||
        f[0]->text != "storage" || f[1]->kind != Kind::global || f[2]->kind != Kind::text)
      fail("unsupported persistent id");
    Value storage = make(Kind::storage);
    // The global "torch.HalfStorage" becomes "HalfStorage", the form PickledTensor keeps. The
    // location and element count fields are not used.
    storage->text = f[1]->text.substr(std::string("torch.").size());
    storage->tensor.storageKey = f[2]->text;
    push(storage);
  }

  // Only an OrderedDict's attribute state (its metadata) is ever built; it
  // means nothing to the weights.
  void build() {
    // Pops the state argument. top then checks that the object below it is a dict, which stays as
    // it was.
    pop();
    if (top()->kind != Kind::dict) fail("build on a non-dict");
  }

  std::string_view bytes_;
  size_t at_ = 0;
  size_t opcodeAt_ = 0;
  std::vector<Value> stack_;
  std::vector<size_t> marks_;
  std::map<uint64_t, Value> memo_;
  PickleDocument document_;
};

}  // namespace

const PickleValue* PickleValue::member(std::string_view key) const {
  // Linear scan in insertion order; non-text keys are skipped.
  for (const auto& [name, value] : entries)
    if (name->kind == Kind::text && name->text == key) return value;
  return nullptr;
}

PickleDocument readPickle(std::string_view bytes) {
  return Reader(bytes).run();
}

}  // namespace kestrune::tools
