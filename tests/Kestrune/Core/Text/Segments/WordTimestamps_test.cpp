/*
 * Checks SegmentSeeker's word-level timing against a FakeTokenizer, first one stage at a time and
 * then end to end. findAlignment turns a weight matrix and per-token log probabilities into
 * WordTiming entries. calculateWordDurationConstraints derives a median and a max duration from
 * those entries. truncateLongWordsAtSentenceBoundaries and mergePunctuations reshape the entries,
 * and updateSegmentsWithWordTimings hands them to TranscriptionSegments with absolute times.
 * addWordTimestamps runs the whole chain; the helpers build weights whose best path is known in
 * advance, so expected times can be read off frame counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Kestrune/Core/Constants.hpp"
#include "Kestrune/Core/Text/SegmentSeeker.hpp"
#include "OrvaneCore/Logging.hpp"
#include "tests/Kestrune/Core/Text/Segments/FakeTokenizer.hpp"

namespace kestrune {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using testing::FakeTokenizer;
using T = FakeTokenizer;

// Absolute tolerance for float checks: times such as 10.13 are not exact in float, so exact
// equality would fail on rounding alone.
constexpr float tolerance = 1e-5f;

// Seconds of `frames` encoder frames, computed as the seeker does.
float frames(int64_t count) {
  // One frame is 0.02 s, so frames(2) is 0.04 s and frames(50) is 1 s; the expected times below
  // are written as frame counts through this.
  return static_cast<float>(count) * 0.02f;
}

// Weights where token k owns the frames [begin_k, begin_k + length_k): 1
// there, -1 elsewhere, so the stairs are the one best path.
MLMultiArray staircase(const std::vector<int64_t>& lengths, int64_t extraRows = 0) {
  // The matrix is as wide as all token lengths together, e.g. {2, 2} gives 4 columns; extra rows
  // add no columns.
  int64_t columns = 0;
  for (const int64_t length : lengths) columns += length;
  const int64_t rows = static_cast<int64_t>(lengths.size());
  // Stored as float16, which holds 1 and -1 exactly.
  MLMultiArray weights({rows + extraRows, columns}, MLMultiArrayDataType::float16);
  int64_t begin = 0;
  for (int64_t row = 0; row < rows + extraRows; ++row) {
    // Extra rows take length 1 only so the expression has a value; their cells come from the
    // column == 0 test, and begin does not move for them.
    const int64_t length = row < rows ? lengths[row] : 1;
    for (int64_t column = 0; column < columns; ++column) {
      // Rows past the tokens favour the first frame, which would bend the
      // path if they were used.
      const bool owned = row < rows ? column >= begin && column < begin + length : column == 0;
      // Filled row-major: cell (row, column) sits at flat index row * columns + column.
      weights.setNumber(row * columns + column, owned ? 1.0 : -1.0);
    }
    if (row < rows) begin += length;
  }
  return weights;
}

// Builds an input or expected WordTiming; the default probability 0.5 fills entries whose
// probability a test does not compare.
WordTiming entry(std::string word, std::vector<int64_t> tokens, float start, float end,
                 float probability = 0.5f) {
  return {std::move(word), std::move(tokens), start, end, probability};
}

// Compares every field and tags each failure with the expected word, so a mismatch in a long list
// points at its entry.
void expectWord(const WordTiming& actual, const WordTiming& expected) {
  EXPECT_EQ(actual.word, expected.word);
  EXPECT_EQ(actual.tokens, expected.tokens) << expected.word;
  EXPECT_NEAR(actual.start, expected.start, tolerance) << expected.word;
  EXPECT_NEAR(actual.end, expected.end, tolerance) << expected.word;
  EXPECT_NEAR(actual.probability, expected.probability, tolerance) << expected.word;
}

void expectWords(const std::vector<WordTiming>& actual, const std::vector<WordTiming>& expected) {
  // ASSERT returns from the helper on a size mismatch, so the loop never indexes past the shorter
  // list.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) expectWord(actual[i], expected[i]);
}

// Six tokens of two frames each give a 6 by 12 staircase; hel and lo decode to one word, " Hello",
// on frames 2 to 6, and its probability exp(-0.3) is the exponential of the mean of -0.2 and -0.4,
// while the timestamp and end-of-text tokens come out as words of their own.
TEST(FindAlignmentTest, TimesWordsFromTheWarpingPath) {
  const FakeTokenizer tokenizer;
  const std::vector<int64_t> ids = {T::time(0), T::hel, T::lo, T::comma, T::world, T::endOfText};
  const std::vector<float> logProbs = {-0.1f, -0.2f, -0.4f, -0.3f, -0.5f, -0.6f};
  // Token k starts at frame 2k; the last one ends at the last frame.
  const MLMultiArray weights = staircase({2, 2, 2, 2, 2, 2});
  const auto alignment = SegmentSeeker().findAlignment(ids, weights, logProbs, tokenizer, {});
  expectWords(alignment,
              {
                  entry("<|0.00|>", {T::time(0)}, 0.0f, frames(2), std::exp(-0.1f)),
                  entry(" Hello", {T::hel, T::lo}, frames(2), frames(6), std::exp(-0.3f)),
                  entry(",", {T::comma}, frames(6), frames(8), std::exp(-0.3f)),
                  entry(" world", {T::world}, frames(8), frames(10), std::exp(-0.5f)),
                  entry("<|endoftext|>", {T::endOfText}, frames(10), frames(11), std::exp(-0.6f)),
              });
}

// With four values, the words that keep one are <|0.00|>, " Hello" (tokens 1 and 2) and "," (token
// 3); " world" sits at index 4 and has none.
TEST(FindAlignmentTest, WordsWithoutLogProbabilitiesAreLeftOut) {
  const FakeTokenizer tokenizer;
  const std::vector<int64_t> ids = {T::time(0), T::hel, T::lo, T::comma, T::world, T::endOfText};
  // Only four values: " world" and the end of text have none.
  const std::vector<float> logProbs = {-0.1f, -0.2f, -0.4f, -0.3f};
  const auto alignment =
      SegmentSeeker().findAlignment(ids, staircase({2, 2, 2, 2, 2, 2}), logProbs, tokenizer, {});
  ASSERT_EQ(alignment.size(), 3u);
  EXPECT_EQ(alignment.back().word, ",");
}

// hel and lo form the single word " Hello", and one word is not enough for an alignment.
TEST(FindAlignmentTest, FewerThanTwoWordsGiveNoAlignment) {
  const FakeTokenizer tokenizer;
  EXPECT_TRUE(SegmentSeeker()
                  .findAlignment({T::hel, T::lo}, staircase({2, 2}), {-0.1f, -0.1f}, tokenizer, {})
                  .empty());
}

// One table row: input word spans as (start, end) pairs and the median and max expected from them.
struct ConstraintCase {
  const char* name;
  std::vector<std::pair<float, float>> spans;
  WordDurationConstraints expected;
};

// In every expected pair the max is twice the median. Odd: durations 0.1, 0.3 and 0.2 sort to 0.1,
// 0.2, 0.3, median 0.2. Even: 0.1 to 0.4 give the upper of the middle pair, 0.3. Capped: durations
// 2 and 3 give 3, which becomes 0.7, so the max is 1.4.
TEST(WordDurationConstraintsTest, UpperMedianOfPositiveDurationsCapped) {
  const std::vector<ConstraintCase> cases = {
      {"odd count", {{0.0f, 0.1f}, {1.0f, 1.3f}, {2.0f, 2.2f}}, {0.2f, 0.4f}},
      {"even count takes the upper median",
       {{0.0f, 0.1f}, {0.0f, 0.2f}, {0.0f, 0.3f}, {0.0f, 0.4f}},
       {0.3f, 0.6f}},
      {"zero and negative durations are ignored",
       {{1.0f, 1.0f}, {2.0f, 1.0f}, {0.0f, 0.5f}},
       {0.5f, 1.0f}},
      {"capped at 0.7 s", {{0.0f, 2.0f}, {0.0f, 3.0f}}, {0.7f, 1.4f}},
      {"no positive duration", {{1.0f, 1.0f}}, {0.0f, 0.0f}},
      {"no words", {}, {0.0f, 0.0f}},
  };
  for (const ConstraintCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WordTiming> alignment;
    // Only the spans matter here; every word reuses the text " w" and token 1.
    for (const auto& [start, end] : c.spans) alignment.push_back(entry(" w", {1}, start, end));
    const WordDurationConstraints actual =
        SegmentSeeker().calculateWordDurationConstraints(alignment);
    EXPECT_NEAR(actual.median, c.expected.median, tolerance);
    EXPECT_NEAR(actual.max, c.expected.max, tolerance);
  }
}

// With a max duration of 1.5 s, the 3 s ideographic full stop ends at 6 + 1.5 = 7.5, and " There"
// starts at 12 - 1.5 = 10.5; the 8 s " long" and the 5 s " ." stay as they are.
TEST(SentenceBoundaryTest, LongWordsAtSentenceEndsAreCapped) {
  const std::vector<WordTiming> alignment = {
      entry(".", {1}, 0.0f, 5.0f),        // first entry: never touched
      entry(" Hi", {2}, 5.0f, 6.0f),      // not too long
      entry("\u3002", {3}, 6.0f, 9.0f),   // an end mark keeps its start
      entry(" There", {4}, 9.0f, 12.0f),  // after an end mark: keeps its end
      entry(" long", {5}, 12.0f, 20.0f),  // no end mark around it
      entry(" .", {6}, 20.0f, 25.0f),     // a spaced mark is no end mark
  };
  const auto truncated = SegmentSeeker().truncateLongWordsAtSentenceBoundaries(alignment, 1.5f);
  const std::vector<std::pair<float, float>> expected = {
      {0.0f, 5.0f}, {5.0f, 6.0f}, {6.0f, 7.5f}, {10.5f, 12.0f}, {12.0f, 20.0f}, {20.0f, 25.0f}};
  ASSERT_EQ(truncated.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_FLOAT_EQ(truncated[i].start, expected[i].first) << i;
    EXPECT_FLOAT_EQ(truncated[i].end, expected[i].second) << i;
  }
}

struct MergeCase {
  const char* name;
  std::vector<std::string> words;  // entry i: token i + 1, span [i, i + 1), probability i / 10
  std::vector<WordTiming> expected;
};

// With entry i on [i, i + 1) and probability i / 10, an opening mark takes the next word's times
// and probability, so " (Hello" spans 1 to 2 with 0.1, while closing marks leave the previous
// word's, so " Hello," keeps 0 to 1 and 0. Tokens join in order either way. An opening mark only
// attaches when it starts with whitespace, and one with nothing after it is dropped.
TEST(MergePunctuationsTest, GluesMarksToTheirWords) {
  const std::vector<MergeCase> cases = {
      {"opening parenthesis joins the next word with its times",
       {" (", "Hello"},
       {entry(" (Hello", {1, 2}, 1.0f, 2.0f, 0.1f)}},
      {"comma joins the previous word, which keeps its times",
       {" Hello", ","},
       {entry(" Hello,", {1, 2}, 0.0f, 1.0f, 0.0f)}},
      {"a lone first comma is dropped", {",", " Hello"}, {entry(" Hello", {2}, 1.0f, 2.0f, 0.1f)}},
      {"a comma with a leading space stays a word",
       {" ,", " Hello"},
       {entry(" ,", {1}, 0.0f, 1.0f, 0.0f), entry(" Hello", {2}, 1.0f, 2.0f, 0.1f)}},
      {"a run of closing marks all join the word",
       {" Hello", ",", "."},
       {entry(" Hello,.", {1, 2, 3}, 0.0f, 1.0f, 0.0f)}},
      {"a run of opening marks all join the word",
       {" (", " \"", "Hi"},
       {entry(" ( \"Hi", {1, 2, 3}, 2.0f, 3.0f, 0.2f)}},
      {"marks on both sides of a word",
       {" Hello", " (", "world", ")"},
       {entry(" Hello", {1}, 0.0f, 1.0f, 0.0f), entry(" (world)", {2, 3, 4}, 2.0f, 3.0f, 0.2f)}},
      {"a word ending in a space takes no closing mark",
       {"Hello ", ","},
       {entry("Hello ", {1}, 0.0f, 1.0f, 0.0f)}},
      {"a no-break space counts as leading whitespace",
       {"\u00a0(", "Hello"},
       {entry("\u00a0(Hello", {1, 2}, 1.0f, 2.0f, 0.1f)}},
      {"an opening mark without a leading space does not attach",
       {" Hi", "(", "there"},
       {entry(" Hi", {1}, 0.0f, 1.0f, 0.0f), entry("there", {3}, 2.0f, 3.0f, 0.2f)}},
      {"nothing but an opening mark", {" ("}, {}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WordTiming> alignment;
    for (size_t i = 0; i < c.words.size(); ++i) {
      const float at = static_cast<float>(i);
      // Token ids start at 1, so an expected token list names its source entries, e.g. {1, 2} for
      // entries 0 and 1.
      alignment.push_back(
          entry(c.words[i], {static_cast<int64_t>(i + 1)}, at, at + 1.0f, at / 10.0f));
    }
    expectWords(SegmentSeeker().mergePunctuations(alignment, Constants::defaultPrependPunctuations,
                                                  Constants::defaultAppendPunctuations),
                c.expected);
  }
}

// Sets only tokens and times; every other field keeps its TranscriptionSegment default.
TranscriptionSegment segment(std::vector<int64_t> tokens, float start, float end) {
  TranscriptionSegment result;
  result.tokens = std::move(tokens);
  result.start = start;
  result.end = end;
  return result;
}

// Times come out 10 s later than in the alignment, and probabilities are rounded to two decimals,
// 0.876 to 0.88 and 0.333 to 0.33. Each segment's bounds then follow its first and last words:
// 10.02 to 10.9 and 11.0 to 11.5.
TEST(UpdateSegmentsTest, HandsWordsToSegmentsWithAbsoluteRoundedTimes) {
  const FakeTokenizer tokenizer;
  const std::vector<TranscriptionSegment> segments = {
      segment({T::time(0), T::hello, T::world, T::time(1)}, 10.0f, 11.0f),
      segment({T::time(1), T::a, T::time(2), T::endOfText}, 11.0f, 12.0f),
  };
  const std::vector<WordTiming> alignment = {
      entry("<|0.00|>", {T::time(0)}, 0.0f, 0.02f),  // only special tokens: no word
      entry(" Hello", {T::hello}, 0.02f, 0.125f, 0.876f),
      entry(" world", {T::world}, 0.125f, 0.9f, 0.5f),
      entry("<|1.00|>", {T::time(1)}, 0.9f, 1.0f),
      entry(" A<|endoftext|>", {T::a, T::endOfText}, 1.0f, 1.5f, 0.333f),
  };
  const auto updated = SegmentSeeker().updateSegmentsWithWordTimings(segments, alignment, 160000,
                                                                     10.0f, 0.4f, 0.8f, tokenizer);
  ASSERT_EQ(updated.size(), 2u);
  // Halves round away from zero: 10.125 becomes 10.13.
  expectWords(*updated[0].words, {entry(" Hello", {T::hello}, 10.02f, 10.13f, 0.88f),
                                  entry(" world", {T::world}, 10.13f, 10.9f, 0.5f)});
  // The dropped end-of-text token leaves the text decoded from the rest.
  expectWords(*updated[1].words, {entry(" A", {T::a}, 11.0f, 11.5f, 0.33f)});
  EXPECT_NEAR(updated[0].start, 10.02f, tolerance);
  EXPECT_NEAR(updated[0].end, 10.9f, tolerance);
  EXPECT_NEAR(updated[1].start, 11.0f, tolerance);
  EXPECT_NEAR(updated[1].end, 11.5f, tolerance);
  // Only the word list loses the end-of-text token; the segment's own tokens stay as given.
  EXPECT_EQ(updated[1].tokens, segments[1].tokens);
}

TEST(UpdateSegmentsTest, WordsNeverStraddleSegments) {
  const FakeTokenizer tokenizer;
  // The first segment has one text token; its word has two, so it covers
  // the segment and the next word goes to the next segment.
  const std::vector<TranscriptionSegment> segments = {
      segment({T::time(0), T::hel, T::time(1)}, 0.0f, 1.0f),
      segment({T::time(1), T::lo, T::world, T::time(2)}, 1.0f, 2.0f),
      segment({T::time(2), T::time(3)}, 2.0f, 3.0f),
  };
  const std::vector<WordTiming> alignment = {
      entry(" Hello", {T::hel, T::lo}, 0.0f, 1.0f),
      entry(" world", {T::world}, 1.0f, 2.0f),
  };
  const auto updated = SegmentSeeker().updateSegmentsWithWordTimings(segments, alignment, 0, 0.0f,
                                                                     0.5f, 1.0f, tokenizer);
  ASSERT_EQ(updated.size(), 3u);
  ASSERT_EQ(updated[0].words->size(), 1u);
  EXPECT_EQ((*updated[0].words)[0].word, " Hello");
  ASSERT_EQ(updated[1].words->size(), 1u);
  EXPECT_EQ((*updated[1].words)[0].word, " world");
  // A segment without text gets an empty list and keeps its times.
  ASSERT_TRUE(updated[2].words.has_value());
  // A present but empty list marks a segment that was processed and has no words, unlike an unset
  // one.
  EXPECT_TRUE(updated[2].words->empty());
  EXPECT_EQ(updated[2].start, 2.0f);
  EXPECT_EQ(updated[2].end, 3.0f);
}

TEST(UpdateSegmentsTest, VeryShortWordsBorrowFromThePauseBefore) {
  const FakeTokenizer tokenizer;
  const std::vector<TranscriptionSegment> segments = {
      segment({T::hello, T::world}, 0.0f, 1.05f),
      segment({T::a}, 2.0f, 2.05f),
  };
  const std::vector<WordTiming> alignment = {
      entry(" Hello", {T::hello}, 0.0f, 0.5f),
      entry(" world", {T::world}, 1.0f, 1.05f),  // after the previous word of its segment
      entry(" A", {T::a}, 2.0f, 2.05f),          // after the previous segment's end
  };
  // Median 0.4: words under 0.1 s start up to 0.2 s earlier.
  const auto updated = SegmentSeeker().updateSegmentsWithWordTimings(segments, alignment, 0, 0.0f,
                                                                     0.4f, 0.8f, tokenizer);
  EXPECT_NEAR((*updated[0].words)[1].start, 0.8f, tolerance);
  EXPECT_NEAR((*updated[1].words)[0].start, 1.8f, tolerance);
  // The first word of the window has nothing before it to borrow from.
  const auto alone = SegmentSeeker().updateSegmentsWithWordTimings(
      {segment({T::a}, 2.0f, 2.05f)}, {entry(" A", {T::a}, 2.0f, 2.05f)}, 0, 0.0f, 0.4f, 0.8f,
      tokenizer);
  EXPECT_NEAR((*alone[0].words)[0].start, 2.0f, tolerance);
}

struct Span {
  float start;
  float end;
};

// Times in seconds of one segment and of each of its words.
struct SegmentShape {
  Span span;
  std::vector<Span> words;
};

// lastSpeech goes in as the last-speech argument; input and expected hold one shape per segment.
struct EdgeCase {
  const char* name;
  float lastSpeech;
  std::vector<SegmentShape> input;
  std::vector<SegmentShape> expected;
};

// Every case uses median 0.5 and max 1. A 2.5 s first word gets start 7.5 - 1 = 6.5, and the
// segment start follows it. If the second word is long, the boundary moves to 8 - 1 = 7 and the
// first word's start to 7 - 1 = 6. A start of 3.0 before the segment's 5.0 moves to 5.0. A last
// word past the 6.0 end ends at 6.3, its 5.8 start plus the median.
TEST(UpdateSegmentsTest, AdjustsSegmentAndWordEdgesInOrder) {
  // Median 0.5 s, max duration 1 s throughout.
  const std::vector<EdgeCase> cases = {
      {"segment edges follow the words",
       0.0f,
       {{{1.0f, 3.0f}, {{1.2f, 1.8f}, {1.8f, 2.6f}}}},
       {{{1.2f, 2.6f}, {{1.2f, 1.8f}, {1.8f, 2.6f}}}}},
      {"a long first word after a pause is cut to the max duration",
       0.0f,
       {{{5.0f, 8.0f}, {{5.0f, 7.5f}, {7.5f, 8.0f}}}},
       {{{6.5f, 8.0f}, {{6.5f, 7.5f}, {7.5f, 8.0f}}}}},
      {"a long second word moves the boundary between the first two",
       0.0f,
       {{{5.0f, 8.0f}, {{5.0f, 5.5f}, {5.5f, 8.0f}}}},
       {{{6.0f, 8.0f}, {{6.0f, 7.0f}, {7.0f, 8.0f}}}}},
      {"a first word reaching far before the segment is pulled in",
       4.0f,
       {{{5.0f, 6.0f}, {{3.0f, 5.5f}}}},
       {{{5.0f, 5.5f}, {{5.0f, 5.5f}}}}},
      {"a last word reaching far past the segment is cut",
       4.0f,
       {{{5.0f, 6.0f}, {{5.0f, 5.2f}, {5.8f, 7.0f}}}},
       {{{5.0f, 6.0f}, {{5.0f, 5.2f}, {5.8f, 6.3f}}}}},
      // The pause test of the second segment measures from the end of the
      // first, not from the time passed in.
      {"the end of speech carries from segment to segment",
       6.0f,
       {{{0.0f, 1.0f}, {{0.0f, 1.0f}}}, {{5.0f, 8.0f}, {{5.0f, 7.5f}, {7.5f, 8.0f}}}},
       {{{0.0f, 1.0f}, {{0.0f, 1.0f}}}, {{6.5f, 8.0f}, {{6.5f, 7.5f}, {7.5f, 8.0f}}}}},
  };
  const FakeTokenizer tokenizer;
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TranscriptionSegment> segments;
    std::vector<WordTiming> alignment;
    // Tokens are numbered from 1 across all segments, one per word, and each goes into both its
    // segment and the alignment, so words map to segments in order.
    int64_t token = 1;
    for (const SegmentShape& shape : c.input) {
      TranscriptionSegment s = segment({}, shape.span.start, shape.span.end);
      for (const Span& word : shape.words) {
        s.tokens.push_back(token);
        alignment.push_back(entry(" w", {token++}, word.start, word.end));
      }
      segments.push_back(std::move(s));
    }
    const auto updated = SegmentSeeker().updateSegmentsWithWordTimings(
        segments, alignment, 0, c.lastSpeech, 0.5f, 1.0f, tokenizer);
    ASSERT_EQ(updated.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NEAR(updated[i].start, c.expected[i].span.start, tolerance) << "segment " << i;
      EXPECT_NEAR(updated[i].end, c.expected[i].span.end, tolerance) << "segment " << i;
      ASSERT_EQ(updated[i].words->size(), c.expected[i].words.size());
      for (size_t w = 0; w < c.expected[i].words.size(); ++w) {
        EXPECT_NEAR((*updated[i].words)[w].start, c.expected[i].words[w].start, tolerance)
            << "segment " << i << " word " << w;
        EXPECT_NEAR((*updated[i].words)[w].end, c.expected[i].words[w].end, tolerance)
            << "segment " << i << " word " << w;
      }
    }
  }
}

// The second segment repeats time(0.1), so the ten rows and log probabilities run over both
// segments' tokens in order. Probabilities come from a word's own tokens before merging. 0.82 is
// exp(-0.2), the mean of hel's -0.1 and lo's -0.3, and 0.61 is exp(-0.5) from world alone; the
// marks' values do not count.
TEST(AddWordTimestampsTest, AlignsMergesAndPlacesWords) {
  const FakeTokenizer tokenizer;
  std::vector<TranscriptionSegment> segments = {
      segment({T::time(0), T::hel, T::lo, T::comma, T::time(0.1)}, 2.0f, 2.2f),
      segment({T::time(0.1), T::world, T::period, T::time(0.2), T::endOfText}, 2.2f, 2.4f),
  };
  const std::vector<float> logProbs = {-0.05f, -0.1f, -0.3f,  -0.05f, -0.05f,
                                       -0.05f, -0.5f, -0.05f, -0.05f, -0.05f};
  size_t position = 0;
  for (TranscriptionSegment& s : segments) {
    // Ids are the segments' positions, 0 and 1, so the output ids can be checked against them.
    s.id = static_cast<int64_t>(&s - segments.data());
    s.text = tokenizer.decode(s.tokens);
    // Log probabilities are used one per token across both segments, from position 0 to 9,
    // matching the weight rows.
    for (const int64_t token : s.tokens) s.tokenLogProbs.push_back({{token, logProbs[position++]}});
  }
  // Frames per token; four rows more than tokens, which must not be used.
  const MLMultiArray weights = staircase({1, 3, 3, 2, 1, 1, 5, 2, 1, 3}, 4);
  const auto updated = SegmentSeeker().addWordTimestamps(
      segments, weights, tokenizer, 32000, 480000, Constants::defaultPrependPunctuations,
      Constants::defaultAppendPunctuations, 2.0f, {}, {});
  ASSERT_TRUE(updated.has_value());
  ASSERT_EQ(updated->size(), 2u);
  // Median word 0.04 s, max 0.08 s. The comma and the full stop join their
  // words; timestamp and end-of-text words are gone.
  expectWords(*(*updated)[0].words,
              {entry(" Hello,", {T::hel, T::lo, T::comma}, 2.02f, 2.14f, 0.82f)});
  // " world." lasts 0.10 s, 0.18 s after the first segment's speech: its
  // start is cut to the max duration.
  expectWords(*(*updated)[1].words, {entry(" world.", {T::world, T::period}, 2.24f, 2.32f, 0.61f)});
  EXPECT_NEAR((*updated)[0].start, 2.02f, tolerance);
  EXPECT_NEAR((*updated)[0].end, 2.14f, tolerance);
  EXPECT_NEAR((*updated)[1].start, 2.24f, tolerance);
  EXPECT_NEAR((*updated)[1].end, 2.32f, tolerance);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*updated)[i].id, segments[i].id);
    EXPECT_EQ((*updated)[i].text, segments[i].text);
    EXPECT_EQ((*updated)[i].tokens, segments[i].tokens);
  }
}

TEST(AddWordTimestampsTest, WeightsOfAnotherLayoutAreReadByRow) {
  const FakeTokenizer tokenizer;
  TranscriptionSegment only =
      segment({T::time(0), T::hello, T::world, T::time(0.1), T::endOfText}, 0.0f, 0.1f);
  for (const int64_t token : only.tokens) only.tokenLogProbs.push_back({{token, -0.1f}});
  // Runs the whole chain on the one segment and returns its word list, so each layout below can be
  // compared to the plain one.
  const auto words = [&](const MLMultiArray& weights) {
    return *(*SegmentSeeker().addWordTimestamps(
        {only}, weights, tokenizer, 0, 480000, Constants::defaultPrependPunctuations,
        Constants::defaultAppendPunctuations, 0.0f, {}, {}))[0]
                .words;
  };
  const MLMultiArray plain = staircase({2, 2, 2, 2, 2});
  const std::vector<WordTiming> expected = words(plain);
  ASSERT_EQ(expected.size(), 2u);

  // A leading unit dimension, as a batch of one.
  MLMultiArray batched({1, 5, 10}, MLMultiArrayDataType::float16);
  // Flat copy: the batched tensor holds the same 50 values in the same order as the 5 by 10 one.
  for (int64_t i = 0; i < 50; ++i) batched.setNumber(i, plain.number(i));
  EXPECT_EQ(words(batched), expected);

  // Fewer rows than tokens: the missing rows weigh nothing, and nothing is
  // read past the tensor.
  MLMultiArray fewerRows({2, 10}, MLMultiArrayDataType::float16);
  for (int64_t i = 0; i < 20; ++i) fewerRows.setNumber(i, plain.number(i));
  EXPECT_EQ(words(fewerRows).size(), 2u);
}

// The last window of an input holds 1 s of audio and 29 s of padding. The
// decoder's weights for " world" reach 0.4 s into the padding; warped over
// the padding too, the word and its segment would end 0.4 s after the audio.
TEST(AddWordTimestampsTest, OnlyFramesThatHoldAudioAreWarped) {
  // The three tokens take 20 + 50 + 1430 = 1500 frames. " world" owns frames 20 to 69, but only
  // the first 50 frames, 1 s, hold audio. It starts at 0.4 s, or 2.4 with the 2 s shift seen here,
  // and ends at 49 frames, 0.98 s, or 2.98. Its 0.9 is exp(-0.1) rounded.
  const FakeTokenizer tokenizer;
  TranscriptionSegment only = segment({T::hello, T::world, T::endOfText}, 2.0f, 3.0f);
  for (const int64_t token : only.tokens) only.tokenLogProbs.push_back({{token, -0.1f}});
  const MLMultiArray weights = staircase({20, 50, 1430});
  const auto updated = SegmentSeeker().addWordTimestamps(
      {only}, weights, tokenizer, 32000, 16000, Constants::defaultPrependPunctuations,
      Constants::defaultAppendPunctuations, 2.0f, {}, {});
  ASSERT_TRUE(updated.has_value());
  const auto& words = *(*updated)[0].words;
  ASSERT_EQ(words.size(), 2u);
  // The last frame of audio goes to the end-of-text token.
  expectWord(words[1], entry(" world", {T::world}, 2.4f, 2.98f, 0.9f));
  EXPECT_NEAR((*updated)[0].end, 2.98f, tolerance);
}

TEST(AddWordTimestampsTest, LogsTheShapeOfTheWeightsItWarps) {
  const FakeTokenizer tokenizer;
  std::vector<std::string> lines;
  orvane::Logging::updateLogLevel(orvane::Logging::LogLevel::debug);
  // The lambda captures the local vector, so the callback and the level are reset before the
  // check, so later logging does not reach it.
  orvane::Logging::updateCallback([&](const std::string& line) { lines.push_back(line); });
  // Three tokens against weights with more rows: the copy has one per token.
  SegmentSeeker().addWordTimestamps({segment({T::hello, T::world, T::endOfText}, 0.0f, 1.0f)},
                                    staircase({2, 2, 2}, 3), tokenizer, 0, 480000, "", "", 0.0f, {},
                                    {});
  orvane::Logging::updateCallback(nullptr);
  orvane::Logging::updateLogLevel(orvane::Logging::LogLevel::none);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Alignment weights shape: [3, 6]"), lines.end());
}

TEST(AddWordTimestampsTest, OneWordLeavesSegmentsUntimed) {
  const FakeTokenizer tokenizer;
  // hel and lo make a single word, so there is no alignment; the segment still gets an empty word
  // list and keeps 1.0 to 2.0.
  TranscriptionSegment only = segment({T::hel, T::lo}, 1.0f, 2.0f);
  only.tokenLogProbs = {{{T::hel, -0.1f}}, {{T::lo, -0.1f}}};
  const auto updated = SegmentSeeker().addWordTimestamps(
      {only}, staircase({2, 2}), tokenizer, 16000, 480000, Constants::defaultPrependPunctuations,
      Constants::defaultAppendPunctuations, 1.0f, {}, {});
  ASSERT_EQ(updated->size(), 1u);
  ASSERT_TRUE((*updated)[0].words.has_value());
  EXPECT_TRUE((*updated)[0].words->empty());
  EXPECT_EQ((*updated)[0].start, 1.0f);
  EXPECT_EQ((*updated)[0].end, 2.0f);
}

}  // namespace
}  // namespace kestrune
