// Per audio track of the file being written: the track's target format and the outside component
// that codes its samples (the audio converter, or the audio codec for Vorbis).
#pragma once

#include <cstdint>

#include "outside/formats/formats.h"
#include "outside/mkvside/mkvside.h"
#include "platform/com/com.h"

namespace koa::mkvw {

constexpr LONG kVorbisTag = 0x674F;

class CAudioSettings {
 public:
  CAudioSettings();
  virtual ~CAudioSettings() = default;
  virtual HRESULT SetFormat(IUnknown* format);
  virtual bool IsReady() const;
  virtual HRESULT Prepare();
  virtual HRESULT Convert(IUnknown* input, com::ComPtr<IUnknown>& output);
  IKOAAudioFormat* Format() const { return format_.Get(); }
  LONG GetFormatTag() const;
  // "AudioCompress::NAME" asks the converter for NAME; other names leave the value alone.
  HRESULT GetEncoderParameter(const std::u16string& name, VARIANT* value);
  uint16_t language = 0x656E;
  bool language_set = false;  // the track is written "und" until a caller sets its language
  std::string language_text;  // three letters set as they stand (a language without two letters)

 protected:
  com::ComPtr<IKOAAudioFormat> format_;
  com::ComPtr<IAudioConverter> converter_;
};

class CAudioSettingsMKV : public CAudioSettings {
 public:
  CAudioSettingsMKV();
  HRESULT SetFormat(IUnknown* format) override;
  bool IsReady() const override;
  HRESULT Prepare() override;
  HRESULT Convert(IUnknown* input, com::ComPtr<IUnknown>& output) override;
  HRESULT Pull(com::ComPtr<IUnknown>& output);
  // End of the track: the coder gives up what it still holds (converted with no input).
  HRESULT Flush(com::ComPtr<IUnknown>& output);
  HRESULT GetCodecHeader(com::ComPtr<IUnknown>& header);
  bool IsVorbis() const { return vorbis_; }

 private:
  com::ComPtr<IAudioCodec> codec_;
  bool vorbis_ = false;
};

}  // namespace koa::mkvw
