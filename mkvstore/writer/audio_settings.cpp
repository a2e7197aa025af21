/*
 * Wraps audio encoding for the writer. CAudioSettings drives an audio converter COM object, and
 * CAudioSettingsMKV adds a Vorbis path through an audio codec object. SetFormat must come first:
 * it takes the format, chooses the path by its format tag in the MKV class, and readies the chosen
 * object. Convert, Pull and Flush then feed input in and take output out, each resetting the
 * output pointer first. Missing COM objects are checked on each call rather than at construction.
 */
#include "mkvstore/writer/audio_settings.h"

#include <string_view>

namespace koa::mkvw {

using com::ComPtr;

// Creation failure is not reported; converter_ stays null, and later calls return E_FAIL or false.
CAudioSettings::CAudioSettings() {
  CoCreateInstance(CLSID_CAudioConverter, nullptr, CLSCTX_INPROC_SERVER, IAudioConverter::iid,
                   converter_.PutVoid());
}

HRESULT CAudioSettings::SetFormat(IUnknown* format) {
  // A format that does not expose IKOAAudioFormat leaves format_ null, so the call fails before
  // the converter is touched.
  format_ = ComPtr<IUnknown>(format).As<IKOAAudioFormat>();
  if (!format_ || !converter_) return E_FAIL;
  converter_->put_OutputFormat(format_.Get());
  return converter_->Prepare(1000);
}

bool CAudioSettings::IsReady() const {
  return converter_;
}

HRESULT CAudioSettings::Prepare() {
  return converter_ ? converter_->Prepare(1000) : E_FAIL;
}

HRESULT CAudioSettings::Convert(IUnknown* input, ComPtr<IUnknown>& output) {
  output.Reset();
  return converter_ ? converter_->Convert(input, output.Put()) : E_FAIL;
}

// Returns 0 when no format has been set.
LONG CAudioSettings::GetFormatTag() const {
  LONG tag = 0;
  if (format_) format_->get_FormatTag(&tag);
  return tag;
}

HRESULT CAudioSettings::GetEncoderParameter(const std::u16string& name, VARIANT* value) {
  if (!converter_) return 7;
  constexpr std::u16string_view kPrefix = u"AudioCompress::";
  // Names without the prefix return S_OK and leave value unwritten; for u"AudioCompress::Bitrate"
  // only "Bitrate" is passed on.
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return S_OK;
  com::Bstr rest{std::u16string_view(name).substr(kPrefix.size())};
  return converter_->GetParameter(rest, value);
}

// The base constructor has already tried to create converter_, so both objects may exist, and
// SetFormat picks which one is used.
CAudioSettingsMKV::CAudioSettingsMKV() {
  CoCreateInstance(CLSID_CAudioCodec, nullptr, CLSCTX_INPROC_SERVER, IAudioCodec::iid, codec_.PutVoid());
}

HRESULT CAudioSettingsMKV::SetFormat(IUnknown* format) {
  format_ = ComPtr<IUnknown>(format).As<IKOAAudioFormat>();
  if (!format_) return E_FAIL;
  LONG tag = 0;
  format_->get_FormatTag(&tag);
  // vorbis_ selects the codec path for every later call; any other tag uses the inherited
  // converter.
  vorbis_ = tag == kVorbisTag;
  if (!vorbis_) {
    if (!converter_) return E_FAIL;
    converter_->put_OutputFormat(format_.Get());
    return converter_->Prepare(1000);
  }
  if (!codec_) return E_FAIL;
  codec_->SetCodec(kVorbisTag);
  codec_->put_Format(format_.Get());
  return codec_->StartEncoding();
}

bool CAudioSettingsMKV::IsReady() const {
  return vorbis_ ? static_cast<bool>(codec_) : static_cast<bool>(converter_);
}

HRESULT CAudioSettingsMKV::Prepare() {
  if (!vorbis_) return CAudioSettings::Prepare();
  if (!codec_) return E_FAIL;
  // Closes the running codec before repeating the setup from SetFormat and starting it again.
  codec_->Close();
  codec_->SetCodec(kVorbisTag);
  codec_->put_Format(format_.Get());
  return codec_->StartEncoding();
}

HRESULT CAudioSettingsMKV::Convert(IUnknown* input, ComPtr<IUnknown>& output) {
  if (!vorbis_) return CAudioSettings::Convert(input, output);
  output.Reset();
  if (!codec_) return E_FAIL;
  // Input is pushed, then one result is pulled; Pull fetches more output without new input.
  HRESULT hr = codec_->Push(input);
  if (FAILED(hr)) return hr;
  return codec_->Pull(output.Put());
}

HRESULT CAudioSettingsMKV::Pull(ComPtr<IUnknown>& output) {
  output.Reset();
  if (!vorbis_ || !codec_) return S_OK;
  return codec_->Pull(output.Put());
}

HRESULT CAudioSettingsMKV::Flush(ComPtr<IUnknown>& output) {
  output.Reset();
  // Passing nullptr as input is how both paths are flushed.
  if (!vorbis_) return converter_ ? converter_->Convert(nullptr, output.Put()) : S_OK;
  if (!codec_) return S_OK;
  const HRESULT hr = codec_->Push(nullptr);
  if (FAILED(hr)) return hr;
  return codec_->Pull(output.Put());
}

HRESULT CAudioSettingsMKV::GetCodecHeader(ComPtr<IUnknown>& header) {
  header.Reset();
  if (!vorbis_ || !codec_) return S_OK;
  // The header comes from a second interface on the codec; a codec without it yields an empty
  // header and S_OK.
  ComPtr<IAudioCodecHeader> h = codec_.As<IAudioCodecHeader>();
  if (!h) return S_OK;
  return h->get_Header(header.Put());
}

}  // namespace koa::mkvw
