// The audio converter: compressed audio decoded to PCM (libavcodec), PCM brought to the written track's
// sample size, rate and channels, or encoded into its codec; audio already in that codec carried
// unchanged.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "outside/formats/formats.h"
#include "outside/mkvside/audio_buffers.h"
#include "outside/mkvside/media_decoders.h"
#include "outside/mkvside/stream_probe.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"

namespace koa::outside::mkvside {
namespace {

// State shared through shared_ptr by the converter and the position and information objects it
// hands out, so those read live values and keep the state alive after the converter is released.
struct ConverterState {
  LONG rate = 0, channels = 0, bits = 16, mask = 0;
  // Sum of the durations handed out since Prepare.
  double position_ms = 0;
  LONG last_samples = 0;
  // Payload bytes after the format headers since Prepare, used by get_Bitrate.
  uint64_t input_bytes = 0;
  int64_t ogg_granule = -1;
};

class CAudioConverterPosition final : public IAudioConverterPosition, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(7)
  KOA_SLOT_IMPL(8) KOA_SLOT_IMPL(10) KOA_SLOT_IMPL(11) void Attach(std::shared_ptr<ConverterState> s) {
    s_ = std::move(s);
  }
  HRESULT get_Position(double* ms) override {
    if (!ms) return E_POINTER;
    *ms = s_ ? s_->position_ms : 0;
    return S_OK;
  }
  HRESULT get_Samples(LONG* samples) override {
    if (!samples) return E_POINTER;
    *samples = s_ ? s_->last_samples : 0;
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IAudioConverterPosition::iid)
      return static_cast<IAudioConverterPosition*>(this);
    return nullptr;
  }

 private:
  std::shared_ptr<ConverterState> s_;
};

class CAudioConverterInfo final : public IAudioConverterInfo, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(7)
  void Attach(std::shared_ptr<ConverterState> s) { s_ = std::move(s); }
  HRESULT get_Bitrate(LONG* bps) override {
    if (!bps) return E_POINTER;
    *bps = 0;
    // Average input bitrate: 160000 bytes over 10000 ms gives 160000 * 8000 / 10000 = 128000 bps.
    // The result is capped at 2e9 to fit a LONG and is 0 before any audio time.
    if (s_ && s_->position_ms > 0)
      *bps =
          static_cast<LONG>(std::min(2e9, static_cast<double>(s_->input_bytes) * 8000.0 / s_->position_ms));
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IAudioConverterInfo::iid)
      return static_cast<IAudioConverterInfo*>(this);
    return nullptr;
  }

 private:
  std::shared_ptr<ConverterState> s_;
};

class CAudioConverter final : public IAudioConverter, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(8)
  KOA_SLOTS10_IMPL(1)
  KOA_SLOT_IMPL(20)
  KOA_SLOT_IMPL(21)
  KOA_SLOT_IMPL(22)
  KOA_SLOT_IMPL(23)
  KOA_SLOT_IMPL(24)
  KOA_SLOT_IMPL(25)
  KOA_SLOT_IMPL(26)
  KOA_SLOT_IMPL(27) KOA_SLOT_IMPL(31)

      HRESULT Prepare(LONG) override {
    // SetInputFormat or put_OutputFormat must first supply a rate and channel count. Every
    // position counter restarts from zero.
    if (s_->rate <= 0 || s_->channels <= 0) return E_FAIL;
    if (decoder_) decoder_->Reset();  // a seek: what the decoder held is not shown
    holes_.Reset();
    s_->position_ms = 0;
    s_->last_samples = 0;
    s_->input_bytes = 0;
    s_->ogg_granule = -1;
    return S_OK;
  }
  HRESULT SetInputFormat(LONG rate, LONG channels, LONG bits, LONG mask) override {
    // A sample size of zero or less means 16 bits; a later put_OutputFormat that names a rate and
    // channels overwrites the rate and channels set here.
    if (rate <= 0 || rate > 1000000 || channels <= 0 || channels > 64) return E_INVALIDARG;
    s_->rate = rate;
    s_->channels = channels;
    s_->bits = bits > 0 ? bits : 16;
    s_->mask = mask;
    return S_OK;
  }
  HRESULT Convert(IUnknown* input, IUnknown** output) override {
    if (!output) return E_POINTER;
    *output = nullptr;
    // Writing a non-PCM codec: a buffer already in that codec is carried; anything else must be
    // PCM for EncodePcm, and a null input flushes the encoder.
    if (output_tag_ > 0 && output_tag_ != WAVE_FORMAT_PCM) {
      if (ComPtr<IMediaData> in = ComPtr<IUnknown>(input).As<IMediaData>()) {
        BYTE* data = nullptr;
        LONG size = 0;
        in->get_Buffer(&data);
        in->get_DataSize(&size);
        // Frames already in the output's codec are carried unchanged.
        if (data && size >= 18 && static_cast<LONG>(Le(data, 2)) == output_tag_)
          return Carry(in.Get(), output);
      }
      std::vector<EncodedPacket> packets;
      // These start as the output format's values. EncodePcm replaces them with the input's when
      // it makes the encoder, and otherwise requires the input to match them.
      LONG rate = out_rate_, channels = out_channels_;
      const HRESULT hr = EncodePcm(input, output_tag_, output_bitrate_, encoder_, packets, rate, channels);
      if (FAILED(hr)) return hr;
      // An encoder still holding its samples gives no packets: S_OK with a null output.
      if (packets.empty()) return S_OK;
      // All packets from this call share one buffer, which lasts as long as their samples
      // together.
      ComPtr<IMediaData> out = NewCodedBuffer(output_tag_, rate, channels, packets);
      if (!out) return E_OUTOFMEMORY;
      return Give(out, output);
    }
    ComPtr<IMediaData> in = ComPtr<IUnknown>(input).As<IMediaData>();
    if (!in) return E_INVALIDARG;
    BYTE* data = nullptr;
    LONG size = 0;
    in->get_Buffer(&data);
    in->get_DataSize(&size);
    if (!data || size < 18) return E_INVALIDARG;
    const uint32_t tag = Le(data, 2);
    const size_t header = 18 + static_cast<size_t>(Le(data + 16, 2));
    if (header > static_cast<size_t>(size)) return E_INVALIDARG;
    const BYTE* payload = data + header;
    const size_t bytes = static_cast<size_t>(size) - header;
    // Counted before decoding, so frames that produce no audio still count toward the bitrate.
    s_->input_bytes += bytes;
    ComPtr<IMediaData> out;
    uint64_t samples = 0;
    if (tag == WAVE_FORMAT_PCM && output_tag_ == WAVE_FORMAT_PCM && out_rate_ > 0 && out_channels_ > 0) {
      // Written as PCM: the samples are brought to the track's sample size, rate and channels.
      const HRESULT hr = ToOutputPcm(data, payload, bytes, out, samples);
      if (FAILED(hr)) return hr;
    } else if (tag == WAVE_FORMAT_PCM) {
      const LONG channels = static_cast<LONG>(Le(data + 2, 2)), bits = static_cast<LONG>(Le(data + 14, 2));
      const size_t frame = static_cast<size_t>(std::max<LONG>(1, channels * (bits / 8)));
      samples = bytes / frame;
      out = NewPcmBuffer(static_cast<LONG>(Le(data + 4, 4)), channels, bits, payload, samples * frame);
    } else {
      // Compressed input needs a rate, from SetInputFormat or the output format.
      if (s_->rate <= 0) return E_INVALIDARG;
      // A change of tag builds a new decoder and clears hole tracking, since the earlier stamps
      // belonged to another stream. If creation fails, the next call tries again.
      if (!decoder_ || decoder_tag_ != tag) {
        // Opus needs its identification header, which the reader puts in the format's extension.
        std::vector<uint8_t> setup;
        // The bytes between the 18-byte base header and the end of its cbSize extension.
        if (tag == 0x704F) setup.assign(data + 18, data + header);
        decoder_ = AudioDecoder::Create(tag, s_->rate, s_->channels, setup);
        decoder_tag_ = tag;
        holes_.Reset();
        if (!decoder_) return E_FAIL;
      }
      pcm_.clear();
      if (!decoder_->Decode(payload, bytes, pcm_)) return E_FAIL;
      // Frames lost before this one leave silence of their length, so that what follows keeps its time.
      VARIANT_BOOL stamped = VARIANT_FALSE;
      double time_ms = 0;
      in->get_TimeStampValid(&stamped);
      in->get_TimeStamp(&time_ms);
      if (stamped) {
        const int64_t decoded = static_cast<int64_t>(pcm_.size() / static_cast<size_t>(s_->channels));
        AudioHoles::Apply(holes_.Adjust(time_ms, decoded, s_->rate, s_->channels), s_->channels, pcm_);
      }
      samples = pcm_.size() / static_cast<size_t>(s_->channels);
      if (samples == 0) return S_OK;  // stream headers, or a frame the decoder holds back
      // Four bytes per sample is the widest AtSampleSize produces, so this rejects output that
      // could not fit in a buffer before converting it.
      if (pcm_.size() * 4 > static_cast<uint64_t>(kMaxSampleBytes)) return E_FAIL;
      // When writing PCM at a named sample size, decoded audio is produced at that size directly;
      // otherwise it uses the input stream's size.
      const bool written = output_tag_ == WAVE_FORMAT_PCM && out_bits_ > 0;
      const std::vector<BYTE> bytes = AtSampleSize(pcm_, written ? out_bits_ : s_->bits);
      out = NewPcmBuffer(s_->rate, s_->channels, static_cast<LONG>(bytes.size() / pcm_.size() * 8),
                         bytes.data(), bytes.size());
    }
    if (!out) return E_OUTOFMEMORY;
    // This call's frames, reported by the position object's get_Samples.
    s_->last_samples = static_cast<LONG>(samples);
    // Decoded audio is timed at the decoding rate, converted PCM at the output rate, and
    // passed-through PCM at its own header's rate: 1024 frames at 48000 Hz last about 21.33 ms.
    const LONG rate = tag != WAVE_FORMAT_PCM                            ? s_->rate
                      : output_tag_ == WAVE_FORMAT_PCM && out_rate_ > 0 ? out_rate_
                                                                        : static_cast<LONG>(Le(data + 4, 4));
    // A zero rate in a passed-through header leaves the duration unset and the position unchanged.
    if (rate > 0) {
      s_->position_ms += static_cast<double>(samples) * 1000.0 / rate;
      out->put_Duration(static_cast<double>(samples) * 1000.0 / rate);
    }
    return Give(out, output);
  }
  // Writing: the format the converted audio is to have. PCM passes through.
  HRESULT put_OutputFormat(IUnknown* format) override {
    // An output tag of 0 or PCM keeps the PCM path. The resampler and encoder are dropped so the
    // next buffer starts fresh.
    ComPtr<IKOAAudioFormat> f = ComPtr<IUnknown>(format).As<IKOAAudioFormat>();
    if (!f) return E_INVALIDARG;
    f->get_FormatTag(&output_tag_);
    f->get_Bitrate(&output_bitrate_);
    f->get_SampleRate(&out_rate_);
    f->get_Channels(&out_channels_);
    f->get_SampleSize(&out_bits_);
    resampler_.reset();
    SAFEARRAY* extra = nullptr;
    f->get_ExtraData(&extra);
    asc_ = ArrayBytes(extra);
    if (extra) SafeArrayDestroy(extra);
    // The output rate and channels also become the ones decoding, Prepare and compressed-input
    // timing use.
    if (out_rate_ > 0 && out_channels_ > 0) {
      s_->rate = out_rate_;
      s_->channels = out_channels_;
    }
    encoder_.reset();
    return S_OK;
  }
  HRESULT get_Position(IUnknown** position) override {
    ComPtr<IAudioConverterPosition> p;
    // Each call makes a new object sharing s_, so earlier ones keep seeing current values.
    HRESULT hr = com::Create<CAudioConverterPosition>(nullptr, IAudioConverterPosition::iid, p.PutVoid());
    if (FAILED(hr)) return hr;
    static_cast<CAudioConverterPosition*>(p.Get())->Attach(s_);
    return Give(p, position);
  }
  HRESULT get_Information(IUnknown** info) override {
    ComPtr<IAudioConverterInfo> p;
    HRESULT hr = com::Create<CAudioConverterInfo>(nullptr, IAudioConverterInfo::iid, p.PutVoid());
    if (FAILED(hr)) return hr;
    static_cast<CAudioConverterInfo*>(p.Get())->Attach(s_);
    return Give(p, info);
  }
  // "GetFormatAudio" (AAC): a format whose header carries the AudioSpecificConfig at offset 26.
  HRESULT GetParameter(BSTR name, VARIANT* value) override {
    if (!value) return E_POINTER;
    // Only this name is answered, and only when writing the 0xA106 tag.
    if (com::BstrView(name) != u"GetFormatAudio" || output_tag_ != 0xA106) return E_INVALIDARG;
    ComPtr<IKOAAudioFormat> f;
    if (FAILED(CoCreateInstance(CLSID_CKOAAudioFormat, nullptr, CLSCTX_INPROC_SERVER, IKOAAudioFormat::iid,
                                f.PutVoid())) ||
        !f)
      return E_FAIL;
    // 15 marks a rate not in the table; the table follows the AAC sampling-frequency index order.
    int index = 15;
    static const LONG kRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                  24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < 12; ++i)
      if (kRates[i] == out_rate_) index = i;
    // The channel count must fit the 1–7 channel configurations the built config can express.
    if (index == 15 || out_channels_ <= 0 || out_channels_ > 7) return E_INVALIDARG;
    // The configuration of carried AAC is the source's own; encoded AAC is LC.
    std::vector<BYTE> config = {static_cast<BYTE>(2 << 3 | index >> 1),
                                static_cast<BYTE>((index & 1) << 7 | out_channels_ << 3)};
    // A source config of 2 to 64 bytes is used as given instead.
    if (asc_.size() >= 2 && asc_.size() <= 64) config = asc_;
    // Little-endian tag 0xA106 in bytes 0–1, channels in byte 2, rate in bytes 4–7 and cbSize in
    // byte 16; the 8 zero bytes from 18 to 26 come before the config, so a 2-byte config gives
    // cbSize 10.
    std::vector<BYTE> h(26, 0);
    h[0] = 0x06;
    h[1] = 0xA1;
    h[2] = static_cast<BYTE>(out_channels_);
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<BYTE>(out_rate_ >> (8 * i));
    h[16] = static_cast<BYTE>(8 + config.size());  // 8 bytes, then the AudioSpecificConfig
    h.insert(h.end(), config.begin(), config.end());
    f->SetFormatHeader(h.data(), static_cast<LONG>(h.size()));
    VariantInit(value);
    value->vt = VT_UNKNOWN;
    // The VARIANT takes its own reference through QueryInterface, so it stays valid after f is
    // released.
    return f->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&value->punkVal));
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IAudioConverter::iid) return static_cast<IAudioConverter*>(this);
    return nullptr;
  }

 private:
  // A buffer of coded audio in the output's codec passes as it is, lasting its own duration or, without
  // one, the samples its frame headers give.
  HRESULT Carry(IMediaData* in, IUnknown** output) {
    // Convert only comes here after checking that the data exists, holds at least 18 bytes and
    // carries the output tag.
    BYTE* data = nullptr;
    LONG size = 0;
    double ms = 0;
    in->get_Buffer(&data);
    in->get_DataSize(&size);
    in->get_Duration(&ms);
    const size_t header = 18 + static_cast<size_t>(Le(data + 16, 2));
    if (header > static_cast<size_t>(size)) return E_INVALIDARG;
    const LONG rate = static_cast<LONG>(Le(data + 4, 4)), channels = static_cast<LONG>(Le(data + 2, 2));
    if (rate <= 0 || channels <= 0) return E_INVALIDARG;
    // A buffer that already reads as the one made below (no header extension, lasting whole samples)
    // passes itself: the caller reads it before it hands in the next.
    if (header == 18 && output_tag_ != 0x55 && ms > 0) {
      const double whole = static_cast<double>(std::llround(ms * rate / 1000.0)) * 1000.0 / rate;
      if (whole == ms) {
        s_->input_bytes += static_cast<size_t>(size) - header;
        // The caller's own buffer is passed back with another reference, not copied.
        return Give(ComPtr<IMediaData>(in), output);
      }
    }
    EncodedPacket p;
    p.data.assign(data + header, data + size);
    // The sample count is rounded from the duration when there is one: 26.12 ms at 44100 Hz gives
    // 1152.
    if (ms > 0) {
      p.samples = std::llround(ms * rate / 1000.0);
    } else if (output_tag_ == 0xA106) {
      // The 13-bit frame length spans bytes 3–5: 0x01, 0x40, 0x20 give 2048 + 512 + 1 = 2561.
      // Counting stops at the first missing sync word or any length below the 7-byte header.
      for (size_t i = 0; i + 7 <= p.data.size();) {  // ADTS frames of 1024 samples
        const size_t len =
            (size_t{p.data[i + 3]} & 3) << 11 | size_t{p.data[i + 4]} << 3 | p.data[i + 5] >> 5;
        if (p.data[i] != 0xFF || (p.data[i + 1] & 0xF0) != 0xF0 || len < 7) break;
        p.samples += 1024;
        i += len;
      }
    } else {
      // Other codecs are read as MPEG audio frame headers, with 1152 samples when the header
      // cannot be read.
      p.samples = MpegAudioFrameSamples(p.data.data(), p.data.size()).value_or(1152);
    }
    s_->input_bytes += p.data.size();
    ComPtr<IMediaData> out = NewCodedBuffer(output_tag_, rate, channels, {p});
    if (!out) return E_OUTOFMEMORY;
    return Give(out, output);
  }

  // PCM in any of the sizes read (8, 16, 24, 32 bits) as the output format's: its sample size (16 when
  // it names none), rate and channels. A size the output cannot have is refused.
  HRESULT ToOutputPcm(const BYTE* format, const BYTE* payload, size_t bytes, ComPtr<IMediaData>& out,
                      uint64_t& samples) {
    const LONG in_channels = static_cast<LONG>(Le(format + 2, 2)),
               in_bits = static_cast<LONG>(Le(format + 14, 2));
    const LONG in_rate = static_cast<LONG>(Le(format + 4, 4));
    // Both sample sizes must be 8, 16, 24 or 32 bits.
    const LONG bits = out_bits_ > 0 ? out_bits_ : 16;
    if (in_channels <= 0 || in_rate <= 0 ||
        (in_bits != 8 && in_bits != 16 && in_bits != 24 && in_bits != 32) ||
        (bits != 8 && bits != 16 && bits != 24 && bits != 32))
      return E_INVALIDARG;
    const size_t width = static_cast<size_t>(in_bits / 8);
    const size_t frames = bytes / (width * static_cast<size_t>(in_channels));
    std::vector<int32_t> wide(frames * static_cast<size_t>(in_channels));
    for (size_t i = 0; i < wide.size(); ++i) {
      const BYTE* p = payload + i * width;
      uint32_t v = 0;
      // Each sample goes into the top bytes of a 32-bit word, so every width shares the full scale
      // AtSampleSize expects: 0x1234 at 16 bits becomes 0x12340000.
      for (size_t b = 0; b < width; ++b) v |= uint32_t{p[b]} << (8 * (4 - width + b));
      // Flipping the top bit turns unsigned 8-bit samples into signed ones.
      if (width == 1) v ^= 0x80000000u;  // 8-bit PCM is unsigned
      wide[i] = static_cast<int32_t>(v);
    }
    // The resampler is made once and kept until put_OutputFormat; if its conversion fails,
    // E_INVALIDARG is returned.
    if (in_rate != out_rate_ || in_channels != out_channels_) {
      if (!resampler_) resampler_ = std::make_unique<PcmResampler>();
      pcm_.clear();
      if (!resampler_->Convert(wide.data(), frames, in_rate, in_channels, out_rate_, out_channels_, pcm_))
        return E_INVALIDARG;
      wide.swap(pcm_);
    }
    // Counted in output frames, after any rate or channel change.
    samples = wide.size() / static_cast<size_t>(out_channels_);
    const std::vector<BYTE> coded = AtSampleSize(wide, bits);
    out = NewPcmBuffer(out_rate_, out_channels_, bits, coded.data(), coded.size());
    return out ? S_OK : E_OUTOFMEMORY;
  }

  std::shared_ptr<ConverterState> s_ = std::make_shared<ConverterState>();
  // Until put_OutputFormat these are 0: that selects the PCM path, and 0 bits means 16.
  LONG output_tag_ = 0, output_bitrate_ = 0, out_rate_ = 0, out_channels_ = 0, out_bits_ = 0;
  std::unique_ptr<PcmResampler> resampler_;
  std::unique_ptr<AudioEncoder> encoder_;
  std::unique_ptr<AudioDecoder> decoder_;
  // The tag decoder_ was built for; a different tag rebuilds it.
  uint32_t decoder_tag_ = 0;
  AudioHoles holes_;  // the decoded audio kept on the input's time stamps
  // Reused buffer for decoded or resampled samples at full 32-bit scale.
  std::vector<int32_t> pcm_;
  std::vector<uint8_t> asc_;  // the AudioSpecificConfig of carried AAC, from the output format
};

}  // namespace

KOA_OBJECT_ENTRY(CLSID_CAudioConverter, CAudioConverter, "KoaOutside.AudioConverter",
                 "KoaOutside.AudioConverter.1", "Audio converter")

}  // namespace koa::outside::mkvside
