// The audio codec: FLAC decoded to PCM, Vorbis encoded (libvorbis through libavcodec) or carried.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "outside/formats/formats.h"
#include "outside/mkvside/audio_buffers.h"
#include "outside/mkvside/media_decoders.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"

namespace koa::outside::mkvside {
namespace {

// Decodes FLAC frames to PCM, timed from the samples decoded so far; encodes (or carries) Vorbis.
class CAudioCodec final : public IAudioCodec, public IAudioCodecHeader, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(8)
  KOA_SLOT_IMPL(10)
  KOA_SLOT_IMPL(13)
  KOA_SLOT_IMPL(18)

  HRESULT get_State(LONG* state) override {
    if (!state) return E_POINTER;
    *state = state_;
    return S_OK;
  }
  // Records which tag Start (FLAC, 0x24) or StartEncoding (Vorbis, 0x674F) will accept; only a
  // closed codec (state 0) moves to state 1, so calling this on a started codec leaves it started.
  HRESULT SetCodec(LONG tag) override {
    tag_ = tag;
    if (state_ == 0) state_ = 1;
    return S_OK;
  }
  // Vorbis encoding: PCM buffers pushed, one packet per pulled buffer. A format that carries the
  // stream's three header packets (Xiph-laced) makes a codec that carries Vorbis packets unchanged.
  HRESULT StartEncoding() override {
    // Each call begins a fresh stream: the previous encoder, packet clock, queued output and
    // partly read Ogg pages are dropped before the mode is chosen.
    if (tag_ != 0x674F) return E_FAIL;
    encoder_.reset();
    encoding_ = true;
    out_.clear();
    carry_.reset();
    ogg_.Reset();
    // Non-empty codec private data selects carrying; if VorbisPacketClock cannot read it, nothing
    // is started and E_INVALIDARG is returned.
    if (!setup_.empty()) {
      carry_ = std::make_unique<VorbisPacketClock>(setup_);
      if (!carry_->Valid()) {
        carry_.reset();
        return E_INVALIDARG;
      }
      // Carried packets bring no PCM header, so the rate and channels written into each coded
      // buffer come from the format.
      enc_rate_ = rate_;
      enc_channels_ = channels_;
      state_ = 2;
      return S_OK;
    }
    // The header is known once the encoder exists: make it now from the format's settings.
    encoder_ = AudioEncoder::Create(0x674F, rate_, channels_, bitrate_);
    if (!encoder_) return E_FAIL;
    enc_rate_ = rate_;
    enc_channels_ = channels_;
    state_ = 2;
    return S_OK;
  }
  HRESULT get_Header(IUnknown** data) override {
    if (!data) return E_POINTER;
    *data = nullptr;
    // Before StartEncoding, or after Close, there is no header: S_OK with a null result.
    if (!encoder_ && !carry_) return S_OK;
    // When carrying, the header is the format's setup bytes unchanged; when encoding, it is the
    // one the encoder produced.
    const std::vector<uint8_t>& h = carry_ ? setup_ : encoder_->Header();
    ComPtr<IMediaData> m;
    if (FAILED(com::Create<CAudioBuffer>(nullptr, IID_IMediaData, m.PutVoid())) || !m ||
        FAILED(m->AllocateBuffer(static_cast<LONG>(h.size()))))
      return E_OUTOFMEMORY;
    BYTE* p = nullptr;
    m->get_Buffer(&p);
    if (!h.empty()) std::memcpy(p, h.data(), h.size());
    m->put_DataSize(static_cast<LONG>(h.size()));
    return Give(m, data);
  }
  HRESULT Close() override {
    state_ = 0;
    encoding_ = false;
    encoder_.reset();
    carry_.reset();
    decoder_.reset();
    out_.clear();
    return S_OK;
  }
  HRESULT Start() override {
    // The decoder is built from the rate, channels and setup bytes put_Format stored; the output
    // clock restarts at zero.
    if (tag_ != 0x24) return E_FAIL;  // only FLAC decoding is done here
    decoder_ = AudioDecoder::Create(static_cast<uint32_t>(tag_), rate_, channels_, setup_);
    if (!decoder_) return E_FAIL;
    state_ = 2;
    samples_ = 0;
    holes_.Reset();
    return S_OK;
  }
  HRESULT Stop() override {
    // Only a started codec drops back to state 1; the decoder and encoder are kept, but queued
    // buffers are discarded.
    if (state_ == 2) state_ = 1;
    out_.clear();
    return S_OK;
  }
  HRESULT Push(IUnknown* input) override {
    if (state_ != 2) return E_FAIL;
    if (encoding_ && carry_) return CarryVorbis(input);
    if (encoding_) {
      std::vector<EncodedPacket> packets;
      // A null input flushes the encoder. Each packet gets its own buffer, so each Pull returns
      // exactly one packet.
      const HRESULT hr = EncodePcm(input, 0x674F, bitrate_, encoder_, packets, enc_rate_, enc_channels_);
      if (FAILED(hr)) return hr;
      for (const EncodedPacket& p : packets) {
        ComPtr<IMediaData> out = NewCodedBuffer(0x674F, enc_rate_, enc_channels_, {p});
        if (!out) return E_OUTOFMEMORY;
        out_.push_back(out);
      }
      return S_OK;
    }
    ComPtr<IMediaData> in = ComPtr<IUnknown>(input).As<IMediaData>();
    if (!in) return E_INVALIDARG;
    BYTE* data = nullptr;
    LONG size = 0;
    in->get_Buffer(&data);
    in->get_DataSize(&size);
    VARIANT_BOOL disc = VARIANT_FALSE;
    in->get_Discontinuity(&disc);
    double t = 0;
    in->get_TimeStamp(&t);
    // A discontinuity restarts the output clock at the input's stamp, clamped at zero: 1500 ms at
    // 44100 Hz gives 66150 sample frames. The decoder and hole tracking are cleared so nothing
    // from before the jump carries over.
    if (disc) {
      samples_ = static_cast<uint64_t>(std::max(0.0, t) * rate_ / 1000.0);
      if (decoder_) decoder_->Reset();
      holes_.Reset();
    }
    // An empty buffer, or a push without a decoder, is accepted and yields nothing; a
    // discontinuity it carries has still been applied above.
    if (!data || size <= 0 || !decoder_) return S_OK;
    pcm_.clear();
    if (!decoder_->Decode(data, static_cast<size_t>(size), pcm_)) return E_FAIL;
    // Frames lost before this one leave silence of their length, so that what follows keeps its time.
    VARIANT_BOOL stamped = VARIANT_FALSE;
    in->get_TimeStampValid(&stamped);
    if (stamped) {
      // Counted in sample frames before Apply pads or trims them.
      const int64_t decoded = static_cast<int64_t>(pcm_.size() / static_cast<size_t>(channels_));
      AudioHoles::Apply(holes_.Adjust(t, decoded, rate_, channels_), channels_, pcm_);
    }
    const size_t n = pcm_.size() / static_cast<size_t>(channels_);
    if (n == 0) return S_OK;  // stream headers and damaged frames give no audio
    // The bit width is recovered from bytes per sample: 4096 samples at 24 bits give 12288 bytes,
    // and 12288 / 4096 * 8 = 24.
    const std::vector<BYTE> bytes = AtSampleSize(pcm_, bits_);
    ComPtr<IMediaData> out = NewPcmBuffer(rate_, channels_, static_cast<LONG>(bytes.size() / pcm_.size() * 8),
                                          bytes.data(), bytes.size());
    if (!out) return E_OUTOFMEMORY;
    // Output times come from the running sample count, not the input stamps, so inserted silence
    // moves every later buffer: 88200 frames at 44100 Hz place the next buffer at 2000 ms.
    out->put_TimeStamp(static_cast<double>(samples_) * 1000.0 / rate_);
    out->put_Duration(static_cast<double>(n) * 1000.0 / rate_);
    samples_ += n;
    out_.push_back(out);
    return S_OK;
  }
  HRESULT Pull(IUnknown** output) override {
    if (!output) return E_POINTER;
    *output = nullptr;
    // Buffers leave in the order they were queued; S_FALSE means there is nothing to pull.
    if (out_.empty()) return S_FALSE;
    ComPtr<IMediaData> f = out_.front();
    out_.pop_front();
    return Give(f, output);
  }
  HRESULT put_Format(IUnknown* format) override {
    ComPtr<IKOAAudioFormat> f = ComPtr<IUnknown>(format).As<IKOAAudioFormat>();
    if (!f) return E_INVALIDARG;
    LONG r = 0, c = 0, b = 0;
    f->get_SampleRate(&r);
    f->get_Channels(&c);
    f->get_SampleSize(&b);
    // An out-of-range rate or channel count is refused before anything is stored. A sample size
    // other than 8, 16, 24 or 32 falls back to 16. The setup bytes are always replaced, even by an
    // empty array.
    if (r <= 0 || r > 1000000 || c <= 0 || c > 64) return E_INVALIDARG;
    rate_ = r;
    channels_ = c;
    f->get_Bitrate(&bitrate_);
    bits_ = (b == 8 || b == 16 || b == 24 || b == 32) ? b : 16;
    SAFEARRAY* extra = nullptr;
    f->get_ExtraData(&extra);
    setup_ = ArrayBytes(extra);
    if (extra) SafeArrayDestroy(extra);
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IAudioCodec::iid) return static_cast<IAudioCodec*>(this);
    if (iid == IAudioCodecHeader::iid) return static_cast<IAudioCodecHeader*>(this);
    return nullptr;
  }

 private:
  // Vorbis packets carried unchanged: from Ogg pages (as the reader hands Vorbis out) or one raw
  // packet per buffer; each lasts the samples its block sizes give.
  HRESULT CarryVorbis(IUnknown* input) {
    ComPtr<IMediaData> in = ComPtr<IUnknown>(input).As<IMediaData>();
    // A null input (end of stream) adds nothing, because carried packets are never held back.
    if (!input) return S_OK;
    if (!in) return E_INVALIDARG;
    BYTE* data = nullptr;
    LONG size = 0;
    in->get_Buffer(&data);
    in->get_DataSize(&size);
    if (!data || size < 18) return E_INVALIDARG;
    const size_t header = 18 + static_cast<size_t>(Le(data + 16, 2));
    // The cbSize at offset 16 gives the extension length; the header must have the Vorbis tag and
    // fit within the data.
    if (Le(data, 2) != 0x674F || header > static_cast<size_t>(size)) return E_INVALIDARG;
    const BYTE* payload = data + header;
    const size_t bytes = static_cast<size_t>(size) - header;
    std::vector<std::vector<uint8_t>> packets;
    // ogg_ keeps partial pages between pushes. Packets 0 to 2 are the stream's header packets and
    // are skipped, because get_Header hands out the setup bytes instead.
    if (bytes >= 4 && std::memcmp(payload, "OggS", 4) == 0) {
      for (OggPackets::Packet& p : ogg_.Feed(payload, bytes))
        if (p.number >= 3) packets.push_back(std::move(p.data));
    } else if (bytes) {
      packets.emplace_back(payload, payload + bytes);
    }
    for (std::vector<uint8_t>& p : packets) {
      EncodedPacket e;
      // The packet's duration in samples comes from the block sizes the setup headers declare.
      e.samples = carry_->Samples(p.data(), p.size());
      e.data = std::move(p);
      ComPtr<IMediaData> out = NewCodedBuffer(0x674F, enc_rate_, enc_channels_, {e});
      if (!out) return E_OUTOFMEMORY;
      out_.push_back(out);
    }
    return S_OK;
  }

  // state_ is 0 when closed, 1 once a codec is set, and 2 when started; Push needs 2. The defaults
  // apply until put_Format.
  LONG state_ = 0, tag_ = 0, rate_ = 44100, channels_ = 2, bits_ = 16, bitrate_ = 0;
  bool encoding_ = false;
  std::vector<uint8_t> setup_;  // the format's codec private data
  std::unique_ptr<VorbisPacketClock> carry_;
  std::unique_ptr<AudioDecoder> decoder_;
  // Reused buffer of decoded samples at full 32-bit scale, channels interleaved.
  std::vector<int32_t> pcm_;
  AudioHoles holes_;  // the decoded audio kept on the input's time stamps
  OggPackets ogg_;
  std::unique_ptr<AudioEncoder> encoder_;
  // The rate and channels the encoder or carried stream was started with; these go into every
  // coded buffer's header.
  LONG enc_rate_ = 0, enc_channels_ = 0;
  // Sample frames handed out since Start or the last discontinuity; it times the next buffer.
  uint64_t samples_ = 0;
  std::deque<ComPtr<IMediaData>> out_;
};

}  // namespace

KOA_OBJECT_ENTRY(CLSID_CAudioCodec, CAudioCodec, "KoaOutside.AudioCodec", "KoaOutside.AudioCodec.1",
                 "Audio codec")

}  // namespace koa::outside::mkvside
