/*
 * Decodes an audio file with FFmpeg into per-channel float samples on demand, at the stream's own
 * sample rate and channel count. Decoder owns the FFmpeg contexts and the read state. read takes
 * frames from the pending planes and calls decodeFrame when they run out; decodeFrame pulls frames
 * from the codec and feeds it packets, and takeFrame converts each frame and applies any pending
 * seek. seek moves the demuxer and makes the next decoded audio line up with the target frame. A
 * fault after some audio ends the stream and is kept as an interruption instead of being thrown.
 */
#include "Platform/Audio/AudioFile.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Audio/AudioError.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace platform::audio {

namespace {

std::string libraryErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// FFmpeg reports problems itself on standard error; ours go through our
// own errors instead, so its log is kept to fatal messages.
void quietLibraryLog() {
  static std::once_flag once;
  // call_once sets the level once, even when files are opened from several threads at the same
  // time.
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// The FFmpeg release functions take the address of the pointer, so each deleter passes its own
// copy.
struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// Scales integer samples into [-1, 1). Unsigned 8-bit is centred on 128, so 0 gives -1.0, and
// int16 -32768 gives -1.0 while 16384 gives 0.5. The 32- and 64-bit cases divide in double, and
// float samples pass through unscaled.
template <typename Sample>
float normalised(Sample value) {
  if constexpr (std::is_same_v<Sample, uint8_t>) {
    return (static_cast<float>(value) - 128.0f) / 128.0f;
  } else if constexpr (std::is_same_v<Sample, int16_t>) {
    return static_cast<float>(value) / 32768.0f;
  } else if constexpr (std::is_same_v<Sample, int32_t>) {
    return static_cast<float>(static_cast<double>(value) / 2147483648.0);
  } else if constexpr (std::is_same_v<Sample, int64_t>) {
    return static_cast<float>(static_cast<double>(value) / 9223372036854775808.0);
  } else {
    return static_cast<float>(value);
  }
}

// Copies `count` frames of a decoded frame into the planes, starting at
// `destinationOffset` in each.
template <typename Sample>
void copySamples(const AVFrame& frame, bool planar, int channels,
                 std::vector<std::vector<float>>& planes, size_t destinationOffset) {
  const int count = frame.nb_samples;
  for (int channel = 0; channel < channels; ++channel) {
    // Each plane must already hold destinationOffset + count floats; takeFrame resizes them before
    // calling.
    float* destination = planes[channel].data() + destinationOffset;
    if (planar) {
      const auto* source = reinterpret_cast<const Sample*>(frame.extended_data[channel]);
      for (int i = 0; i < count; ++i) destination[i] = normalised(source[i]);
    } else {
      // Interleaved samples share one buffer with the channel count as stride: in stereo, frame 3
      // of channel 1 is at index 3 * 2 + 1 = 7.
      const auto* source = reinterpret_cast<const Sample*>(frame.extended_data[0]);
      for (int i = 0; i < count; ++i) destination[i] = normalised(source[i * channels + channel]);
    }
  }
}

void convertFrame(const AVFrame& frame, int channels, std::vector<std::vector<float>>& planes,
                  size_t destinationOffset) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  // av_get_packed_sample_fmt folds each planar format onto its packed one, so one case per sample
  // type serves both layouts, with planarity passed on separately. Any other format is refused.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      return copySamples<uint8_t>(frame, planar, channels, planes, destinationOffset);
    case AV_SAMPLE_FMT_S16:
      return copySamples<int16_t>(frame, planar, channels, planes, destinationOffset);
    case AV_SAMPLE_FMT_S32:
      return copySamples<int32_t>(frame, planar, channels, planes, destinationOffset);
    case AV_SAMPLE_FMT_S64:
      return copySamples<int64_t>(frame, planar, channels, planes, destinationOffset);
    case AV_SAMPLE_FMT_FLT:
      return copySamples<float>(frame, planar, channels, planes, destinationOffset);
    case AV_SAMPLE_FMT_DBL:
      return copySamples<double>(frame, planar, channels, planes, destinationOffset);
    default: throw AudioError("Unsupported decoded sample format");
  }
}

}  // namespace

struct AudioFile::Decoder {
  std::string path;
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecFreer> codec;
  std::unique_ptr<AVPacket, PacketFreer> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameFreer> frame{av_frame_alloc()};
  int streamIndex = -1;
  AVRational timeBase{1, 1};
  // The timestamp of the stream's first frame, in timeBase units; frame positions are counted from
  // it.
  int64_t streamStart = 0;
  AudioFormat processingFormat;
  int64_t length = 0;
  // Index of the frame the next read delivers.
  int64_t position = 0;
  // Decoded audio not handed out yet: frames [pendingOffset, pendingFrames).
  std::vector<std::vector<float>> pending;
  size_t pendingOffset = 0;
  size_t pendingFrames = 0;
  bool draining = false;
  bool ended = false;
  // After a seek the demuxer lands at or before the wanted frame; decoded
  // audio before it is dropped.
  std::optional<int64_t> seekTarget;
  // Set by the first fault met after good audio; kept across seeks.
  std::optional<AudioFile::Interruption> interruption;
  bool decodedAny = false;
  // Where the decoder stands in the stream: the frame after the last one
  // taken into `pending`.
  int64_t decodedEnd = 0;

  explicit Decoder(std::string filePath) : path(std::move(filePath)) {
    // openStream must run before streamLength, which reads the stream and may decode all of it.
    if (!packet || !frame) throw AudioError("Out of memory opening audio file at " + path);
    openStream();
    length = streamLength();
  }

  void openStream() {
    quietLibraryLog();
    AVFormatContext* rawFormat = nullptr;
    int status = avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr);
    if (status < 0) fail("Failed to open audio file at " + path, status);
    format.reset(rawFormat);
    status = avformat_find_stream_info(format.get(), nullptr);
    if (status < 0) fail("Failed to read stream information of " + path, status);
    const AVCodec* decoderCodec = nullptr;
    streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoderCodec, 0);
    if (streamIndex < 0) fail("No audio stream in " + path, streamIndex);
    const AVStream* stream = format->streams[streamIndex];
    codec.reset(avcodec_alloc_context3(decoderCodec));
    if (!codec) throw AudioError("Out of memory opening audio file at " + path);
    status = avcodec_parameters_to_context(codec.get(), stream->codecpar);
    if (status < 0) fail("Unsupported audio stream in " + path, status);
    // This lets the decoder stamp frames in the stream's time base, which takeFrame rescales after
    // a seek.
    codec->pkt_timebase = stream->time_base;
    status = avcodec_open2(codec.get(), decoderCodec, nullptr);
    if (status < 0) fail("Failed to open the audio decoder for " + path, status);
    timeBase = stream->time_base;
    streamStart = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    const int channels = stream->codecpar->ch_layout.nb_channels;
    const int rate = stream->codecpar->sample_rate;
    if (channels <= 0 || rate <= 0) {
      throw AudioError("Audio stream of " + path + " has no sample rate or channel layout");
    }
    // There is no resampling: audio is delivered at the stream's own rate and channel count, and
    // takeFrame throws if a frame differs.
    processingFormat = {static_cast<double>(rate), static_cast<uint32_t>(channels)};
    pending.assign(static_cast<size_t>(channels), {});
  }

  [[noreturn]] static void fail(const std::string& what, int status) {
    throw AudioError(what + ": " + libraryErrorText(status));
  }

  int rate() const { return static_cast<int>(processingFormat.sampleRate); }

  // Containers that know their length exactly say so; a length guessed
  // from the bit rate is replaced by counting the decoded frames.
  int64_t streamLength() {
    const AVStream* stream = format->streams[streamIndex];
    const bool guessed = format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    if (!guessed && stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
      // For example, a duration of 10000 in a 1/1000 time base at 44100 Hz gives 441000 frames.
      return av_rescale_q(stream->duration, timeBase, AVRational{1, rate()});
    }
    if (!guessed && format->duration != AV_NOPTS_VALUE && format->duration > 0) {
      // The container duration is in AV_TIME_BASE units (microseconds): 10000000 at 44100 Hz gives
      // 441000 frames.
      return av_rescale(format->duration, rate(), AV_TIME_BASE);
    }
    // Counting decodes the whole stream and discards it by moving pendingOffset to the end, and
    // the forced seek then restarts reading at frame 0. While counting, length is still 0, so
    // checkEndReached sees no shortfall. decodedAny, set here, makes later faults interruptions
    // rather than errors.
    int64_t frames = 0;
    while (decodeFrame()) {
      frames += static_cast<int64_t>(pendingFrames - pendingOffset);
      pendingOffset = pendingFrames;
    }
    length = frames;
    seek(0, true);
    return frames;
  }

  void seek(int64_t target, bool force) {
    // A target outside the file is clamped, and a repeated seek to the current position is skipped
    // unless forced or a seek is still pending.
    target = std::clamp<int64_t>(target, 0, length);
    if (!force && target == position && !seekTarget) return;
    // Frames become stream timestamps: at 44100 Hz and a 1/1000 time base, frame 88200 becomes
    // 2000 plus streamStart.
    const int64_t timestamp = av_rescale_q(target, AVRational{1, rate()}, timeBase) + streamStart;
    int status = av_seek_frame(format.get(), streamIndex, timestamp, AVSEEK_FLAG_BACKWARD);
    if (status < 0) {
      // If the precise seek fails, the fallback goes to the stream start. takeFrame then drops the
      // decoded audio up to the target, so the position still comes out right at the cost of
      // decoding from the beginning.
      status =
          avformat_seek_file(format.get(), streamIndex, INT64_MIN, streamStart, streamStart, 0);
    }
    if (status < 0) fail("Failed to seek in " + path, status);
    // This drops the frames the codec still holds from the old position.
    avcodec_flush_buffers(codec.get());
    pendingOffset = pendingFrames = 0;
    draining = ended = false;
    seekTarget = target;
    position = target;
    decodedEnd = target;
  }

  // Decodes the next frame into `pending`; false at the end of the stream.
  bool decodeFrame() {
    // The codec is asked for a frame first and fed one packet only when it answers EAGAIN. After
    // end of file, the draining send makes it hand out its buffered frames and then EOF.
    while (!ended) {
      const int status = avcodec_receive_frame(codec.get(), frame.get());
      if (status == 0) {
        const bool kept = takeFrame();
        av_frame_unref(frame.get());
        // A frame that lies wholly before the seek target, or that holds no samples, yields
        // nothing, so decoding goes on.
        if (kept) return true;
        continue;
      }
      if (status == AVERROR_EOF) {
        ended = true;
        checkEndReached();
        break;
      }
      if (status != AVERROR(EAGAIN)) {
        stopOrFail("Failed to decode audio of " + path, status);
        break;
      }
      if (!feedPacket()) break;
    }
    return false;
  }

  // False when a fault ended the stream.
  bool feedPacket() {
    const int status = av_read_frame(format.get(), packet.get());
    if (status == AVERROR_EOF) {
      // The null packet that starts draining is sent once. Later end-of-file reads just return
      // true, so the loop keeps asking the codec until it reports EOF.
      if (!draining) avcodec_send_packet(codec.get(), nullptr);
      draining = true;
      return true;
    }
    if (status < 0) {
      stopOrFail("Failed to read audio data of " + path, status);
      return false;
    }
    int sent = 0;
    if (packet->stream_index == streamIndex) sent = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      stopOrFail("Failed to decode audio of " + path, sent);
      return false;
    }
    return true;
  }

  // A fault before any audio means the file is not usable at all; after
  // some, the stream ends there and the fault is kept for the caller.
  void stopOrFail(const std::string& what, int status) {
    if (!decodedAny) fail(what, status);
    ended = true;
    noteInterruption(libraryErrorText(status));
  }

  void noteInterruption(const std::string& reason) {
    if (interruption) return;
    // This records decodedEnd, the frame decoding had reached, together with the expected length
    // and the reason.
    interruption = AudioFile::Interruption{decodedEnd, length, reason};
  }

  // A stream that ends well before the length its header gave was cut off;
  // a few frames less are normal (codec delay and padding).
  void checkEndReached() {
    // The tolerance is a tenth of a second: 4410 frames at 44100 Hz. With a length of 441000, an
    // end at 437000 (4000 short) passes, while an end at 400000 is noted.
    const int64_t tolerance = rate() / 10;
    if (interruption || length - decodedEnd <= tolerance) return;
    noteInterruption("the data ends before the length its header gives");
  }

  // Moves the decoded frame into `pending`, applying a pending seek; false
  // when the whole frame lies before the seek target.
  bool takeFrame() {
    const AVFrame& decoded = *frame;
    const int channels = static_cast<int>(processingFormat.channelCount);
    if (decoded.ch_layout.nb_channels != channels) {
      throw AudioError("The channel count changes inside " + path);
    }
    if (decoded.sample_rate != rate()) throw AudioError("The sample rate changes inside " + path);
    const auto count = static_cast<size_t>(std::max(decoded.nb_samples, 0));
    decodedAny = decodedAny || count > 0;
    size_t skip = 0;
    size_t gap = 0;
    const bool afterSeek = seekTarget.has_value();
    // Example: with seekTarget 1000, a frame starting at 900 with 1024 samples gives skip 100, so
    // reading resumes at frame 1000. A frame starting at 1100 instead gets 100 silent frames
    // before its own. A frame ending at or before 1000 is dropped, and the target stays pending.
    if (afterSeek) {
      const int64_t timestamp = decoded.best_effort_timestamp;
      const int64_t start =
          timestamp == AV_NOPTS_VALUE
              ? *seekTarget
              : av_rescale_q(timestamp - streamStart, timeBase, AVRational{1, rate()});
      decodedEnd = start + static_cast<int64_t>(count);
      if (start + static_cast<int64_t>(count) <= *seekTarget) return false;
      if (start < *seekTarget) skip = static_cast<size_t>(*seekTarget - start);
      // A stream that resumes after the target is filled with silence so
      // that positions stay true.
      if (start > *seekTarget) gap = static_cast<size_t>(start - *seekTarget);
      seekTarget.reset();
    }
    for (auto& plane : pending) {
      plane.resize(gap + count);
      std::fill_n(plane.begin(), gap, 0.0f);
    }
    // Without a seek, decodedEnd advances by the count; after a seek it was already set from the
    // frame's timestamp.
    if (!afterSeek) decodedEnd += static_cast<int64_t>(count);
    convertFrame(decoded, channels, pending, gap);
    pendingOffset = skip;
    pendingFrames = gap + count;
    return pendingOffset < pendingFrames;
  }

  void read(PCMBuffer& buffer, uint32_t frameCount) {
    if (buffer.channelCount() != processingFormat.channelCount) {
      throw AudioError("Buffer format does not match the audio file " + path);
    }
    // At most the buffer's capacity is filled. Fewer frames than wanted means the stream ended,
    // and setFrameLength tells the caller how many arrived.
    const uint32_t wanted = std::min(frameCount, buffer.frameCapacity());
    uint32_t filled = 0;
    while (filled < wanted) {
      if (pendingOffset >= pendingFrames) {
        if (!decodeFrame()) break;
        continue;
      }
      // Each pass copies as much as both the request and the pending frame allow: with 4096 wanted
      // and 924 pending, 924 are copied and the next frame is then decoded.
      const auto count =
          static_cast<uint32_t>(std::min<size_t>(wanted - filled, pendingFrames - pendingOffset));
      for (uint32_t channel = 0; channel < processingFormat.channelCount; ++channel) {
        const float* source = pending[channel].data() + pendingOffset;
        std::copy_n(source, count, buffer.floatChannelData(channel).data() + filled);
      }
      pendingOffset += count;
      filled += count;
    }
    buffer.setFrameLength(filled);
    // position advances only by what was delivered, so it names the frame the next read starts at.
    position += filled;
  }
};

AudioFile::AudioFile(const std::string& path) : decoder_(std::make_unique<Decoder>(path)) {}
AudioFile::~AudioFile() = default;
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

const std::string& AudioFile::path() const noexcept {
  return decoder_->path;
}
const AudioFormat& AudioFile::processingFormat() const noexcept {
  return decoder_->processingFormat;
}
int64_t AudioFile::length() const noexcept {
  return decoder_->length;
}
int64_t AudioFile::framePosition() const noexcept {
  return decoder_->position;
}
void AudioFile::setFramePosition(int64_t frame) {
  decoder_->seek(frame, false);
}
void AudioFile::read(PCMBuffer& buffer, uint32_t frameCount) {
  decoder_->read(buffer, frameCount);
}
const std::optional<AudioFile::Interruption>& AudioFile::interruption() const noexcept {
  return decoder_->interruption;
}

}  // namespace platform::audio
