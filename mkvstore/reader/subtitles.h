// Subtitle tracks: plain text (SRT), SSA/ASS and VobSub.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mkvstore/reader/element_container.h"
#include "mkvstore/reader/subtitle_host.h"

namespace koa::mkv {

// The font files attached to a file, which styles of text tracks may name.
using AttachedFonts = std::shared_ptr<const std::vector<Bytes>>;

// The fonts among the file's attachments (by mime type, or by file name when the mime type says nothing
// of the content), in file order. Beyond the caps the rest are left out.
AttachedFonts FontAttachments(const ElementContainer& root);
inline constexpr size_t kMaxAttachedFontBytes = size_t{64} << 20;    // one font
inline constexpr size_t kMaxAttachedFontsBytes = size_t{256} << 20;  // all of a file's fonts
inline constexpr size_t kMaxAttachedFonts = 512;

// One packet with its times, as the subtitle XML collects them.
struct SubtitleSample {
  Bytes bytes;
  double time_ms = 0;
  double duration_ms = 0;
};

class IMatroskaSubtitle {
 public:
  virtual ~IMatroskaSubtitle() = default;
  virtual int32_t LastTime() const = 0;
  virtual void ProcessBlock(const uint8_t* bytes, size_t size, int32_t start_ms, int32_t duration_ms) = 0;
  virtual int32_t AddSample(const SubtitleSample* sample) = 0;
  virtual int32_t DrawOnFrame(SubtitleFrame* frame) = 0;
  virtual std::u16string GetText() const = 0;
  virtual std::u16string GetFormat() const = 0;
  virtual bool Init() = 0;
  virtual void SetCodecPrivate(Bytes bytes) = 0;
  virtual OutsideRef GetSample(double time_ms) = 0;
  virtual bool IsQueueEmpty() const = 0;
  // 0 on success or without a format sample, 1 on failure.
  virtual int32_t GetDataFormat(OutsideRef& out) = 0;
  // Drops the collected samples, so a new subtitle text does not repeat them.
  virtual void ClearSamples() {}
  // The file's fonts, for text tracks whose styles name them.
  virtual void SetFonts(AttachedFonts) {}
};

class CMatroskaSubtitle : public IMatroskaSubtitle {
 public:
  explicit CMatroskaSubtitle(SubtitleHost& host) : host_(host) {}
  std::u16string GetText() const override { return {}; }
  std::u16string GetFormat() const override { return {}; }
  void SetCodecPrivate(Bytes bytes) override { codec_private_ = std::move(bytes); }
  int32_t GetDataFormat(OutsideRef& out) override;
  const Bytes& CodecPrivate() const { return codec_private_; }

 protected:
  SubtitleHost& host_;
  Bytes codec_private_;
  OutsideRef format_sample_;
};

class CSRTSubtitle : public CMatroskaSubtitle {
 public:
  using CMatroskaSubtitle::CMatroskaSubtitle;
  int32_t LastTime() const override { return last_start_; }
  void ProcessBlock(const uint8_t* bytes, size_t size, int32_t start_ms, int32_t duration_ms) override;
  int32_t AddSample(const SubtitleSample* sample) override;
  int32_t DrawOnFrame(SubtitleFrame* frame) override;
  std::u16string GetText() const override;
  std::u16string GetFormat() const override { return u"SRT"; }
  bool Init() override;
  OutsideRef GetSample(double time_ms) override;
  bool IsQueueEmpty() const override { return samples_.empty(); }
  void ClearSamples() override { samples_.clear(); }
  // Every renderer made by Init gets the fonts before any text.
  void SetFonts(AttachedFonts fonts) override { fonts_ = std::move(fonts); }

 protected:
  void SendText(std::u16string text, int32_t start_ms, int32_t duration_ms);
  std::vector<SubtitleSample> samples_;
  std::unique_ptr<TextRenderer> renderer_;
  AttachedFonts fonts_;
  int32_t last_start_ = -1;
};

class CSSASubtitle : public CSRTSubtitle {
 public:
  using CSRTSubtitle::CSRTSubtitle;
  // The renderer also gets the script's header (its named styles and PlayRes), as "ScriptHeader".
  bool Init() override;
  void ProcessBlock(const uint8_t* bytes, size_t size, int32_t start_ms, int32_t duration_ms) override;
  std::u16string GetText() const override;
  std::u16string GetFormat() const override { return u"SSA"; }
};

class CVobSubtitle : public CMatroskaSubtitle {
 public:
  using CMatroskaSubtitle::CMatroskaSubtitle;
  int32_t LastTime() const override { return last_start_; }
  void ProcessBlock(const uint8_t* bytes, size_t size, int32_t start_ms, int32_t duration_ms) override;
  int32_t AddSample(const SubtitleSample*) override { return 1; }
  int32_t DrawOnFrame(SubtitleFrame* frame) override;
  bool Init() override;
  OutsideRef GetSample(double time_ms) override;
  bool IsQueueEmpty() const override { return pictures_.empty(); }
  int32_t IndexWidth() const { return index_width_; }
  int32_t IndexHeight() const { return index_height_; }

 private:
  void ReadIndexText();
  int32_t index_width_ = 0;
  int32_t index_height_ = 0;
  int32_t last_start_ = -1;
  std::unique_ptr<SubpictureDecoder> decoder_;
  std::unique_ptr<SubpictureBlender> blender_;
  std::vector<std::shared_ptr<SubtitlePicture>> pictures_;
};

// Helpers shared with the tests.
std::u16string DecodeSubtitleUtf8(const uint8_t* bytes, size_t size);
std::u16string EscapeXml(const std::u16string& text);
std::u16string SetTextCommand(const std::u16string& text, int32_t start_ms, int32_t duration_ms);
uint32_t PaletteEntry(uint32_t value);

}  // namespace koa::mkv
