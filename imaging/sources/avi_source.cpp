#include "imaging/sources/avi_source.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "imaging/io/image_io.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace img {

int32_t AviFrameDelayMs(uint32_t rate, uint32_t scale) {
  // A damaged header may carry a zero rate or scale.
  if (rate == 0 || scale == 0) return 0;
  const uint64_t ms = uint64_t(scale) * 1000 / rate;
  return ms > uint64_t(std::numeric_limits<int32_t>::max()) ? 0 : int32_t(ms);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIoBufferSize = 64 * 1024;
// Decoder errors in a row after which a stream counts as unreadable.
constexpr int kMaxPacketErrors = 256;

void QuietLibraries() {
  // The libraries would otherwise print every complaint about a damaged
  // file on the process's standard error.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

struct TImgAviSource::Impl {
  std::unique_ptr<TStream> stream;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwsContext* scaler = nullptr;
  int streamIndex = -1;
  Clock::time_point deadline{};

  ~Impl() { CloseDemuxer(); }

  void StartClock(int limitMs) { deadline = Clock::now() + std::chrono::milliseconds(std::max(limitMs, 0)); }
  bool TimedOut() const { return Clock::now() >= deadline; }

  static int ReadPacket(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<Impl*>(opaque);
    if (self->TimedOut()) return AVERROR_EXIT;
    if (size <= 0) return 0;
    int64_t got = 0;
    try {
      got = self->stream->Read(buffer, size);
    } catch (...) {
      return AVERROR(EIO);
    }
    if (got <= 0) return AVERROR_EOF;
    return int(std::min<int64_t>(got, size));
  }

  static int64_t SeekStream(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<Impl*>(opaque);
    try {
      const int64_t size = self->stream->Size();
      whence &= ~AVSEEK_FORCE;
      if (whence == AVSEEK_SIZE) return size;
      int64_t base = 0;
      if (whence == SEEK_CUR) {
        base = self->stream->Position();
      } else if (whence == SEEK_END) {
        base = size;
      } else if (whence != SEEK_SET) {
        return AVERROR(EINVAL);
      }
      // Positions outside the bytes are refused rather than clamped, so a
      // damaged offset cannot make the demuxer read the wrong place.
      if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset)) return AVERROR(EINVAL);
      const int64_t target = base + offset;
      if (target < 0 || target > size) return AVERROR(EINVAL);
      return self->stream->Seek(target, soBeginning);
    } catch (...) {
      return AVERROR(EIO);
    }
  }

  static int Interrupt(void* opaque) { return static_cast<Impl*>(opaque)->TimedOut() ? 1 : 0; }

  void CloseDemuxer() {
    sws_freeContext(scaler);
    scaler = nullptr;
    avcodec_free_context(&codec);
    if (format != nullptr) avformat_close_input(&format);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    streamIndex = -1;
  }

  // Opens the AVI demuxer over the stream from its start, picks the first
  // video stream and opens its decoder. False on any failure.
  bool OpenDemuxer() {
    CloseDemuxer();
    try {
      stream->SetPosition(0);
    } catch (...) {
      return false;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return false;
    io = avio_alloc_context(buffer, kIoBufferSize, 0, this, &ReadPacket, nullptr, &SeekStream);
    if (io == nullptr) {
      av_free(buffer);
      return false;
    }
    format = avformat_alloc_context();
    if (format == nullptr) return false;
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->interrupt_callback.callback = &Interrupt;
    format->interrupt_callback.opaque = this;
    format->probesize = 1 << 20;
    const AVInputFormat* avi = av_find_input_format("avi");
    if (avi == nullptr) return false;
    if (avformat_open_input(&format, nullptr, avi, nullptr) < 0) {
      // The library frees the context (not our I/O context) on failure.
      format = nullptr;
      return false;
    }
    streamIndex = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        streamIndex = int(i);
        break;
      }
    }
    if (streamIndex < 0) return false;
    const AVCodecParameters* par = format->streams[streamIndex]->codecpar;
    if (par->width <= 0 || par->height <= 0 || !ImageSizeAllowed(par->width, par->height, imgBGR24)) return false;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr) return false;
    codec = avcodec_alloc_context3(decoder);
    if (codec == nullptr || avcodec_parameters_to_context(codec, par) < 0) return false;
    codec->thread_count = 1;
    codec->max_pixels = std::max<int64_t>(1, GlobalMaxImagePixels);
    codec->pkt_timebase = format->streams[streamIndex]->time_base;
    if (avcodec_open2(codec, decoder, nullptr) < 0) return false;
    // The index of the whole file comes with the header; nothing else is
    // read for seeking.
    for (unsigned i = 0; i < format->nb_streams; ++i)
      if (int(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
    return true;
  }

  // Positions the demuxer so that decoding forward reaches `target`.
  bool SeekBefore(int64_t target) {
    if (av_seek_frame(format, streamIndex, target, AVSEEK_FLAG_BACKWARD) >= 0) {
      avcodec_flush_buffers(codec);
      return true;
    }
    // Without a usable index (a truncated file has lost it) decode from the
    // start.
    return OpenDemuxer();
  }

  // Decodes forward to the frame shown at `target`: the last frame whose
  // time is not after it. False when none came in time, or when the file
  // ends before the target (a truncated file lost that frame).
  bool DecodeTo(int64_t target, AVFrame* best) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool have = false;
    bool done = false;
    bool reached = false;
    bool draining = false;
    int errors = 0;
    int64_t nextTime = AV_NOPTS_VALUE;
    while (packet != nullptr && frame != nullptr && !done && !TimedOut()) {
      int result;
      while ((result = avcodec_receive_frame(codec, frame)) == 0) {
        int64_t time = frame->best_effort_timestamp;
        if (time == AV_NOPTS_VALUE) time = nextTime == AV_NOPTS_VALUE ? 0 : nextTime;
        nextTime = time + std::max<int64_t>(1, frame->pkt_duration);
        if (time <= target) {
          av_frame_unref(best);
          av_frame_move_ref(best, frame);
          have = true;
        } else {
          av_frame_unref(frame);
        }
        if (time >= target) {
          done = reached = true;
          break;
        }
        if (TimedOut()) break;
      }
      if (done || draining || (result != AVERROR(EAGAIN))) break;
      if (av_read_frame(format, packet) < 0) {
        // End of the file (or of the time): the decoder gives up what it holds.
        avcodec_send_packet(codec, nullptr);
        draining = true;
        continue;
      }
      // An empty chunk repeats the frame before; sending it would end the
      // decoder's stream.
      if (packet->stream_index == streamIndex) {
        const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (time != AV_NOPTS_VALUE && time >= target) reached = true;
      }
      if (packet->stream_index == streamIndex && packet->size > 0) {
        if (avcodec_send_packet(codec, packet) < 0) {
          if (++errors > kMaxPacketErrors) done = true;
        } else {
          errors = 0;
        }
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    return have && reached && !TimedOut();
  }
};

std::unique_ptr<TVideoSource> NewAviSource() { return std::make_unique<TImgAviSource>(); }

TImgAviSource::TImgAviSource() = default;

TImgAviSource::~TImgAviSource() { Close(); }

int TImgAviSource::FrameCount() const {
  return int(std::min<uint32_t>(info_.length, uint32_t(std::numeric_limits<int>::max())));
}

int TImgAviSource::Open(const std::string& fileName, TIOParamsVals& params, uint8_t& abortFlag) {
  std::unique_ptr<TStream> stream;
  try {
    stream = std::make_unique<TImgFileStream>(fileName, TImgFileStream::fmOpenRead);
  } catch (...) {
    Close();
    params.AviFrameCount = 0;
    params.SourceFileName = fileName;
    params.FormatId = 0;
    abortFlag = 1;
    return 0;
  }
  return OpenStream(std::move(stream), fileName, params, abortFlag);
}

int TImgAviSource::OpenStream(std::unique_ptr<TStream> stream, const std::string& name, TIOParamsVals& params,
                              uint8_t& abortFlag) {
  Close();
  params.AviFrameCount = 0;
  params.SourceFileName = name;
  params.FormatId = 0;
  if (!stream) {
    abortFlag = 1;
    return 0;
  }
  QuietLibraries();
  impl_ = std::make_unique<Impl>();
  impl_->stream = std::move(stream);
  impl_->StartClock(TimeLimitMs);
  if (!impl_->OpenDemuxer() || impl_->TimedOut()) {
    impl_.reset();
    abortFlag = 1;
    return 0;
  }
  const AVStream* video = impl_->format->streams[impl_->streamIndex];
  // The stream's clock ticks once a frame: its time base is scale / rate.
  info_.scale = uint32_t(std::max(video->time_base.num, 0));
  info_.rate = uint32_t(std::max(video->time_base.den, 0));
  int64_t length = video->nb_frames > 0 ? video->nb_frames : video->duration;
  if (length <= 0) length = avformat_index_get_entries_count(video);
  info_.length = uint32_t(std::clamp<int64_t>(length, 0, std::numeric_limits<int32_t>::max()));
  open_ = true;
  params.AviFrameCount = FrameCount();
  params.AviFrameDelay = 0;
  return FrameCount();
}

bool TImgAviSource::ReadFrame(int index, TImgBitmap& image, TIOParamsVals& params) {
  if (!open_ || uint32_t(index) >= info_.length) return false;
  params.AviFrameCount = FrameCount();
  params.AviFrameDelay = AviFrameDelayMs(info_.rate, info_.scale);
  Impl& impl = *impl_;
  impl.StartClock(TimeLimitMs);
  if (impl.codec == nullptr && !impl.OpenDemuxer()) return false;
  if (!impl.SeekBefore(index)) return false;
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) return false;
  bool drawn = false;
  if (impl.DecodeTo(index, frame) && frame->width > 0 && frame->height > 0 &&
      ImageSizeAllowed(frame->width, frame->height, imgBGR24)) {
    const auto format = AVPixelFormat(frame->format);
    if (sws_isSupportedInput(format) > 0)
      impl.scaler = sws_getCachedContext(impl.scaler, frame->width, frame->height, format, frame->width, frame->height,
                                       AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    const int rowBytes = frame->width * 3;
    // The scaler writes whole SIMD blocks: its output needs the aligned,
    // padded rows that the library's own frame allocation gives.
    AVFrame* converted = av_frame_alloc();
    if (converted != nullptr && sws_isSupportedInput(format) > 0 && impl.scaler != nullptr) {
      converted->format = AV_PIX_FMT_BGR24;
      converted->width = frame->width;
      converted->height = frame->height;
      drawn = av_frame_get_buffer(converted, 0) >= 0 &&
              sws_scale(impl.scaler, frame->data, frame->linesize, 0, frame->height, converted->data,
                        converted->linesize) == frame->height;
    }
    if (drawn && image.Allocate(frame->width, frame->height, imgBGR24)) {
      for (int y = 0; y < frame->height; ++y)
        std::memcpy(image.GetScanline(y), converted->data[0] + std::ptrdiff_t(y) * converted->linesize[0],
                    size_t(rowBytes));
      // The frame's own depth, as a packed bitmap of it would carry it.
      int bits = 8;
      int samples = 3;
      switch (format) {
        case AV_PIX_FMT_MONOBLACK:
        case AV_PIX_FMT_MONOWHITE:
          bits = 1;
          samples = 1;
          break;
        case AV_PIX_FMT_PAL8:
        case AV_PIX_FMT_GRAY8:
          samples = 1;
          break;
        case AV_PIX_FMT_RGB555LE:
        case AV_PIX_FMT_BGR555LE:
          bits = 5;
          break;
        default:
          break;
      }
      params.BitsPerSample = bits;
      params.SamplesPerPixel = samples;
      params.SetDotsPerInchX(DefaultDpiX);
      params.SetDotsPerInchY(DefaultDpiY);
      params.ImageWidth = frame->width;
      params.ImageHeight = frame->height;
      params.FreePalette();
    } else {
      drawn = false;
    }
    av_frame_free(&converted);
  }
  av_frame_free(&frame);
  // A read that ran out of time or into damage may leave the demuxer's
  // reader in an error state: the next read starts from a fresh one.
  if (!drawn) impl.CloseDemuxer();
  return drawn;
}

void TImgAviSource::Close() {
  impl_.reset();
  open_ = false;
  info_ = TAviStreamInfo{};
}

}  // namespace img
