/*
 * Tokenizes text by the best-scoring split over a unigram vocabulary. The constructor reads the
 * [text, score] entries of the model configuration, maps each text to its id, derives the unknown
 * piece and stores every text, split into characters, in a trie. tokenize asks the trie for each
 * piece that starts at each character, scores them in a TokenLattice and returns the texts of its
 * best path.
 */
#include "OrvaneCore/External/Tokenizers/UnigramTokenizer.hpp"

#include <algorithm>
#include <span>

#include "OrvaneCore/External/Tokenizers/TokenLattice.hpp"
#include "OrvaneCore/External/Tokenizers/TokenizerError.hpp"
#include "OrvaneCore/External/Tokenizers/UnicodeText.hpp"

namespace orvane {

namespace {

std::vector<std::string> characterStrings(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string_view character : unicode::characters(text)) out.emplace_back(character);
  return out;
}

// The first item of an entry is the text and the last is the score. An integer score is turned
// into a float, while an empty array or any other item type is a malformed vocabulary.
UnigramTokenizer::SentencePieceToken piece(const Config& entry) {
  const Config::Array* parts = entry.array();
  if (!parts || parts->empty()) throw TokenizerError::malformedVocab();
  const std::optional<std::string> text = parts->front().string();
  const Config& last = parts->back();
  std::optional<float> score = last.floating();
  if (!score) {
    if (const auto integer = last.integer()) score = static_cast<float>(*integer);
  }
  if (!text || !score) throw TokenizerError::malformedVocab();
  return {*text, *score};
}

}  // namespace

UnigramTokenizer::UnigramTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                                   const AddedTokenMap&) {
  const Config model = tokenizerData["model"];
  const Config::Array* vocab = model["vocab"].array();
  if (!vocab) throw TokenizerError::missingVocab();
  vocab_.reserve(vocab->size());
  for (const Config& entry : *vocab) vocab_.push_back(piece(entry));

  // After this fold, minScore_ is at most every vocabulary score, so the unknown piece set below
  // scores ten under all of them.
  for (const SentencePieceToken& token : vocab_) minScore_ = std::min(minScore_, token.score);

  const std::optional<int64_t> unknownId = model["unk_id"].integer();
  if (!unknownId || *unknownId < 0 || static_cast<size_t>(*unknownId) >= vocab_.size()) {
    throw TokenizerError::malformedVocab();
  }
  unknownPiece_ = {vocab_[static_cast<size_t>(*unknownId)].token, minScore_ - 10};

  // A text listed twice keeps its first id.
  for (size_t id = 0; id < vocab_.size(); ++id) {
    tokensToIds_.emplace(vocab_[id].token, static_cast<int64_t>(id));
  }
  const auto idOf = [&](std::string_view text) -> std::optional<int64_t> {
    const auto found = tokensToIds_.find(text);
    if (found == tokensToIds_.end()) return std::nullopt;
    return found->second;
  };
  // The unknown text comes from the vocabulary, so this lookup always finds it, though it gives
  // the first id when that text is listed twice.
  unknownTokenId_ = idOf(unknownPiece_.token);
  bosTokenId_ = idOf(" ");
  eosToken_ = tokenizerConfig["eos_token"].string();
  if (eosToken_) eosTokenId_ = idOf(*eosToken_);

  for (const SentencePieceToken& token : vocab_) trie_.insert(characterStrings(token.token));
}

std::vector<std::string> UnigramTokenizer::tokenize(std::string_view text) const {
  // Absent boundary ids fall back to 0; the start and end nodes are not part of the returned path
  // anyway.
  TokenLattice lattice(text, bosTokenId_.value_or(0), eosTokenId_.value_or(0));
  const std::vector<std::string_view> views = unicode::characters(text);
  const std::vector<std::string> characters(views.begin(), views.end());
  const std::span<const std::string> word(characters);
  for (size_t start = 0; start < characters.size(); ++start) {
    bool singleCharacterPiece = false;
    auto leaves = trie_.commonPrefixSearchIterator(word.subspan(start));
    while (const auto leaf = leaves.next()) {
      // The characters are consecutive views into `text`, so the piece is
      // the bytes from the first one's start to the last one's end.
      const std::string_view last = views[start + leaf->size() - 1];
      const std::string_view pieceText(
          views[start].data(),
          static_cast<size_t>(last.data() + last.size() - views[start].data()));
      const auto found = tokensToIds_.find(pieceText);
      // A trie leaf whose joined bytes are not a key of tokensToIds_ is skipped.
      if (found == tokensToIds_.end()) continue;
      const int64_t id = found->second;
      lattice.insert(start, leaf->size(), vocab_[static_cast<size_t>(id)].score, id);
      singleCharacterPiece = singleCharacterPiece || leaf->size() == 1;
    }
    // Without any one-character piece at this start, a one-character unknown node is added so that
    // every position has a node beginning there and the lattice keeps a path. For example, a
    // character outside the vocabulary becomes a single unknown piece.
    if (!singleCharacterPiece) {
      lattice.insert(start, 1, unknownPiece_.score, unknownTokenId_.value_or(0));
    }
  }
  return lattice.tokens();
}

std::optional<int64_t> UnigramTokenizer::convertTokenToId(std::string_view token) const {
  const auto found = tokensToIds_.find(token);
  if (found == tokensToIds_.end()) return unknownTokenId_;
  return found->second;
}

std::optional<std::string> UnigramTokenizer::convertIdToToken(int64_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= vocab_.size()) return std::nullopt;
  return vocab_[static_cast<size_t>(id)].token;
}

}  // namespace orvane
